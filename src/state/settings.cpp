/*
 * Reads and writes the settings file under the configuration folder. Loading falls back to the
 * default Settings when the folder is missing, the file cannot be read, the JSON is bad or a field
 * has the wrong shape. Saving writes the fields in a fixed key order and replaces the file through
 * a temporary sibling. Neither reports errors.
 */
#include "state/settings.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/durable_file.h"
#include "runtime/json.h"

namespace zolvik {

std::optional<std::filesystem::path> settings_path(const App& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Settings parse_settings(std::string_view text) {
    // read_record answers values in this order, and the indexes below rely on it; reorder both
    // together.
    static constexpr FieldSpec fields[] = {
        {"server", FieldKind::String, false, true},     {"mic", FieldKind::String, false, true},
        {"onboarded", FieldKind::Bool, false, false},   {"screen_requested", FieldKind::Bool, false, false},
        {"hotkey_off", FieldKind::Bool, false, false},
    };
    auto parsed = parse_strict(text);
    // Invalid JSON, and any top level other than an object, give the defaults.
    if (!parsed || !parsed->is_object()) return {};
    auto values = read_record(*parsed, fields);
    if (!values) return {};
    const auto& v = values.value();
    Settings settings;
    // A null or non-string value leaves the field empty.
    if (v[0].is_string()) settings.server = v[0].get<std::string>();
    if (v[1].is_string()) settings.mic = v[1].get<std::string>();
    // Only a JSON true sets a flag; false, null, a string or a number all read false.
    settings.onboarded = v[2].is_boolean() && v[2].get<bool>();
    settings.screen_requested = v[3].is_boolean() && v[3].get<bool>();
    settings.hotkey_off = v[4].is_boolean() && v[4].get<bool>();
    return settings;
}

std::string format_settings(const Settings& settings) {
    OrderedJson out = OrderedJson::object();
    // An empty field is written as null, which parse_settings reads back as empty.
    out["server"] = settings.server ? OrderedJson(*settings.server) : OrderedJson(nullptr);
    out["mic"] = settings.mic ? OrderedJson(*settings.mic) : OrderedJson(nullptr);
    out["onboarded"] = settings.onboarded;
    out["screen_requested"] = settings.screen_requested;
    out["hotkey_off"] = settings.hotkey_off;
    // The output is indented by 2, keeps non-ASCII characters as they are, and replaces invalid
    // UTF-8 instead of throwing.
    return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Settings load_settings(const App& app) {
    auto path = settings_path(app);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A read that failed part-way gives the defaults rather than a half-read file.
    if (in.bad()) return {};
    // The strict parser refuses text that is not UTF-8, which gives the defaults as well.
    return parse_settings(buffer.str());
}

void save_settings(const App& app, const Settings& settings) {
    auto path = settings_path(app);
    if (!path) return;
    std::error_code ignored;
    // An error from creating the folder is dropped, so the save goes on to the write regardless.
    std::filesystem::create_directories(path->parent_path(), ignored);
    // Never in place: a full disk or a kill part-way would leave a torn file, which reads as the
    // defaults (another server included) at the next start.
    auto temp = *path;
    // The temporary sits beside the target, for example settings.json.tmp next to settings.json.
    temp += ".tmp";
    replace_file_durably(*path, temp, format_settings(settings), FileAccess::Shared);
}

}  // namespace zolvik
