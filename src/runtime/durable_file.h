#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zolvik {

//! Who may read a file the program keeps.
enum class FileAccess {
    //! 0666 less the process's file-creation mask.
    Shared,
    //! Exactly 0600, whatever the mask: unsent recordings and their tokens.
    OwnerOnly,
};

//! Replaces `path` in one step: the bytes go to `temp`, reach the disk, and `temp` is renamed over
//! `path`; then the folder is flushed, so the new name lasts as well. On failure `path` keeps what it
//! held, `temp` is removed, and the error says why (`no_space_on_device` for a full disk).
std::error_code replace_file_durably(const std::filesystem::path& path, const std::filesystem::path& temp,
                                     std::string_view bytes, FileAccess access);

//! Creates `dir` with its missing parents and leaves it 0700, also when it was there with wider bits.
std::error_code make_private_dir(const std::filesystem::path& dir);

//! True for the errors of a disk (or a quota) that has no room left.
bool is_disk_full(std::error_code error);

}  // namespace zolvik
