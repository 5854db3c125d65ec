#include "linux/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zolvik::platform {
namespace {

namespace fs = std::filesystem;

// A relative path that stays inside its folder: no root, no "..", not empty. "./" parts are dropped.
std::optional<fs::path> contained(std::string_view text) {
    if (text.empty() || text.front() == '/') return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(text)) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Whether the link at `link` (a path inside the bundle) leads to a place inside the bundle when the
// kernel follows it: its folder and its target are walked part by part from the bundle's top, and
// every link of the package met on the way (`links`, by path, with its target) is followed in turn, so
// that a chain of links that each look harmless ("e -> .", then "f -> e/..") is judged by where it ends.
bool link_stays_inside(const fs::path& link, const std::map<fs::path, std::string>& links) {
    // The kernel gives up after this many links in one lookup.
    constexpr int kMaxFollowed = 40;
    std::vector<fs::path> ahead;  // parts still to walk, the next one last
    auto walk_next = [&](const fs::path& path) {
        std::vector<fs::path> parts(path.begin(), path.end());
        ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
    };
    fs::path at;  // where the walk stands, relative to the bundle's top
    int followed = 0;
    auto follow = [&](const std::string& target) {
        if (target.empty() || target.front() == '/' || ++followed > kMaxFollowed) return false;
        walk_next(target);
        return true;
    };
    if (!follow(links.at(link))) return false;
    walk_next(link.parent_path());
    while (!ahead.empty()) {
        auto part = std::move(ahead.back());
        ahead.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at = at.parent_path();
            continue;
        }
        auto next = at / part;
        if (auto found = links.find(next); found != links.end()) {
            if (!follow(found->second)) return false;
        } else {
            at = std::move(next);
        }
    }
    return true;
}

Result<void> unpack(std::string_view package, const fs::path& into) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) return make_error("out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Entries get absolute paths inside `into` below, after our own checks, so libarchive's
    // absolute-path and symlink guards (which would also trip over the install folder's own path)
    // stay off.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return make_error(std::string("the package cannot be read: ") + archive_error_string(reader.get()));

    // Links written so far, with their targets: a later entry may not be written through one, and once
    // all are known each must lead to a place inside the bundle.
    std::map<fs::path, std::string> links;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) {
            const char* why = archive_error_string(reader.get());
            return make_error(std::string("the package cannot be read: ") + (why ? why : "unknown"));
        }
        const char* name = archive_entry_pathname(entry);
        auto relative = contained(name ? name : "");
        if (!relative) {
            // The top folder itself ("./") is the bundle; anything else that leaves it is refused.
            if (name && (std::string_view(name) == "./" || std::string_view(name) == ".")) continue;
            return make_error(std::string("the package holds a path outside the bundle: ") + (name ? name : ""));
        }
        for (fs::path prefix = relative->parent_path(); !prefix.empty(); prefix = prefix.parent_path())
            if (links.count(prefix)) return make_error("the package writes through a link: " + relative->string());
        auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr) return make_error("the package holds a hard link");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            links.insert_or_assign(*relative, target ? target : "");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return make_error("the package holds a special file: " + relative->string());
        }
        auto target = (into / *relative).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return make_error(std::string("cannot write ") + relative->string() + ": " +
                              archive_error_string(writer.get()));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK)
                    return make_error(std::string("the package cannot be read: ") + archive_error_string(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return make_error(std::string("cannot write ") + relative->string() + ": " +
                                      archive_error_string(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return make_error(std::string("cannot write ") + relative->string() + ": " +
                              archive_error_string(writer.get()));
    }
    // Judged only now: a link may lead through one that comes later in the package.
    for (const auto& entry : links)
        if (!link_stays_inside(entry.first, links))
            return make_error("the package holds a link out of the bundle: " + entry.first.string());
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return make_error(std::string("cannot finish the unpacking: ") + archive_error_string(writer.get()));
    return ok();
}

// Removes a folder, ignoring failures: what is left over is swept before the next install.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The ELF machine of the program at `path` (e_machine, read in the file's own byte order); nothing when
// it is not an ELF file.
std::optional<std::uint16_t> elf_machine(const fs::path& path) {
    unsigned char header[20];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto n = ::read(fd, header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) return std::nullopt;
    bool big_endian = header[5] == 2;
    return static_cast<std::uint16_t>(big_endian ? (header[18] << 8) | header[19] : header[18] | (header[19] << 8));
}

// A program built for another machine would unpack and swap in fine and then never start again. Only
// ELF programs are compared; a script runs anywhere.
Result<void> check_machine(const fs::path& program) {
    auto theirs = elf_machine(program);
    auto ours = elf_machine("/proc/self/exe");
    if (!theirs || !ours || *theirs == *ours) return ok();
    return make_error("the package's program is not for this machine (ELF machine " + std::to_string(*theirs) +
                      ", this one runs " + std::to_string(*ours) + ")");
}

}  // namespace

Result<void> install_bundle(std::string_view package, const fs::path& bundle, const fs::path& executable) {
    auto parent = bundle.parent_path();
    auto name = bundle.filename().string();
    auto incoming = parent / ("." + name + ".incoming");
    remove_quietly(incoming);
    std::error_code error;
    if (!fs::create_directory(incoming, error) || error)
        return make_error("cannot make " + incoming.string() + ": " + (error ? error.message() : "it exists"));
    ::chmod(incoming.c_str(), 0755);

    if (auto unpacked = unpack(package, incoming); !unpacked) {
        remove_quietly(incoming);
        return unpacked;
    }
    struct stat program {};
    auto program_path = incoming / executable;
    if (::lstat(program_path.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
        remove_quietly(incoming);
        return make_error("the package holds no program at " + executable.string());
    }
    if (auto fits = check_machine(program_path); !fits) {
        remove_quietly(incoming);
        return fits;
    }

    // One atomic exchange: at every moment a complete bundle sits at `bundle`.
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
        remove_quietly(incoming);
        return ok();
    }
    if (errno != EINVAL && errno != ENOSYS) {
        auto why = std::string(std::strerror(errno));
        remove_quietly(incoming);
        return make_error("cannot swap the new bundle in: " + why);
    }
    // File systems without the exchange: move the old one aside, the new one in, and back on failure.
    auto previous = parent / ("." + name + ".previous");
    remove_quietly(previous);
    if (::rename(bundle.c_str(), previous.c_str()) != 0) {
        auto why = std::string(std::strerror(errno));
        remove_quietly(incoming);
        return make_error("cannot move the old bundle aside: " + why);
    }
    if (::rename(incoming.c_str(), bundle.c_str()) != 0) {
        auto why = std::string(std::strerror(errno));
        ::rename(previous.c_str(), bundle.c_str());
        remove_quietly(incoming);
        return make_error("cannot move the new bundle in: " + why);
    }
    remove_quietly(previous);
    return ok();
}

}  // namespace zolvik::platform
