/*
 * Maps a served path to its content type by its extension; a path with no listed extension gets a
 * generic binary type.
 */
#include "app/embedded_assets.h"

#include <utility>

namespace zolvik {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [extension, type] : kTypes) {
        // The size check means a bare ".js" with nothing before it matches no entry, while
        // "/app.js" gets the JavaScript type. Matching is case-sensitive.
        if (path.size() > extension.size() && path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace zolvik
