#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zolvik::platform {

//! `argument` as one argument of a desktop entry's Exec key, as a launcher reads it back: in double
//! quotes with `"`, `` ` ``, `$` and `\` escaped, then every backslash doubled for the key's string type
//! and `%` doubled so it is no field code. An error for a text a desktop entry cannot hold (a line
//! break or another control character).
Result<std::string> desktop_exec_argument(std::string_view argument);

//! The open-at-login entry that starts `program`.
Result<std::string> autostart_entry(const std::filesystem::path& program);

//! Whether the [Desktop Entry] group of `entry` says Hidden=true: the entry is then treated as deleted.
bool desktop_entry_hidden(std::string_view entry);

}  // namespace zolvik::platform
