#include "runtime/durable_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolvik {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A file system that cannot flush (EINVAL) still gets the write.
std::error_code flush_to_disk(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL) return {};
    return last_error();
}

std::error_code flush_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    auto flushed = flush_to_disk(fd);
    ::close(fd);
    return flushed;
}

std::error_code write_temp(const fs::path& temp, std::string_view bytes, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return last_error();
    std::error_code error;
    // A temporary file left by an earlier run keeps its old bits through O_CREAT; the mask may have
    // been wide as well.
    if (access == FileAccess::OwnerOnly && ::fchmod(fd, mode) != 0) error = last_error();
    if (!error) error = write_all(fd, bytes);
    if (!error) error = flush_to_disk(fd);
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

}  // namespace

std::error_code replace_file_durably(const fs::path& path, const fs::path& temp, std::string_view bytes,
                                     FileAccess access) {
    auto error = write_temp(temp, bytes, access);
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
    if (error) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename itself lasts only once the folder is on disk; the file is whole either way, so a
    // folder that cannot be flushed is no reason to report the write as failed.
    flush_folder(path.parent_path());
    return {};
}

std::error_code make_private_dir(const fs::path& dir) {
    std::error_code error;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), error);
    if (error) return error;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The new folder's own name lasts once its parent is on disk.
        flush_folder(dir.parent_path());
    } else if (errno != EEXIST) {
        return last_error();
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
    return {};
}

bool is_disk_full(std::error_code error) {
    return error == std::errc::no_space_on_device || error == std::error_code(EDQUOT, std::generic_category());
}

}  // namespace zolvik
