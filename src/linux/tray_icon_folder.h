#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace zolvik::platform {

//! A folder of icons that desktop panels are pointed at (a StatusNotifierItem's IconThemePath), written
//! afresh at start-up wherever the program runs from: `$XDG_RUNTIME_DIR/<owner>/icons`, else the cache
//! folder. The icon lies there loose, as GTK looks it up, and in a hicolor layout, as Qt does.
struct TrayIconFolder {
    std::filesystem::path path;
    std::string icon_name;
};

//! Writes `svg` as the icon "<owner>-tray-symbolic" into the folder of `owner`.
Result<TrayIconFolder> write_tray_icon_folder(const std::string& owner, const std::string& svg);

}  // namespace zolvik::platform
