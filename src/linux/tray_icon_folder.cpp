#include "linux/tray_icon_folder.h"

#include <glib.h>
#include <unistd.h>

#include <fstream>

namespace zolvik::platform {
namespace {

// A second launch may write the same file while the first one's panel reads it: write aside, then
// rename over, so a reader sees the old icon or the new one, never half of one.
bool write_whole(const std::filesystem::path& file, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    auto aside = file;
    aside += ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) return false;
    }
    std::filesystem::rename(aside, file, error);
    if (error) std::filesystem::remove(aside, error);
    return !error;
}

}  // namespace

Result<TrayIconFolder> write_tray_icon_folder(const std::string& owner, const std::string& svg) {
    if (svg.empty()) return make_error("no symbolic tray icon to write");
    const std::string name = owner + "-tray-symbolic";
    std::string last_failure;
    for (const char* base : {g_get_user_runtime_dir(), g_get_user_cache_dir()}) {
        if (!base || !*base) continue;
        const auto folder = std::filesystem::path(base) / owner / "icons";
        if (write_whole(folder / (name + ".svg"), svg) &&
            write_whole(folder / "hicolor" / "scalable" / "status" / (name + ".svg"), svg))
            return TrayIconFolder{folder, name};
        last_failure = folder.string();
    }
    return make_error("the tray icon could not be written to " + last_failure);
}

}  // namespace zolvik::platform
