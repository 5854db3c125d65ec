/*
 * Reads a kept segment whole, and keeps one process-wide set of paths being posted, guarded by a
 * mutex. take inserts a path and refuses one that is already there. The destructor erases the path
 * unless the claim was moved from, which leaves the path empty.
 */
#include "server/kept_segment.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

namespace zolvik {

namespace {

struct Claims {
    std::mutex mutex;
    std::set<std::filesystem::path> files;
};

Claims& claims() {
    static Claims all;
    return all;
}

}  // namespace

Result<std::string> read_kept_segment(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return make_error(file.string() + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return make_error("cannot read " + file.string());
    return bytes;
}

std::optional<SegmentPostClaim> SegmentPostClaim::take(const std::filesystem::path& file) {
    auto& all = claims();
    std::lock_guard lock(all.mutex);
    // insert's second is false for a path already held, so a second taker gets nothing until the
    // first claim is destroyed.
    if (!all.files.insert(file).second) return std::nullopt;
    return SegmentPostClaim(file);
}

SegmentPostClaim::~SegmentPostClaim() {
    if (file_.empty()) return;
    auto& all = claims();
    std::lock_guard lock(all.mutex);
    all.files.erase(file_);
}

}  // namespace zolvik
