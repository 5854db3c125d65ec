/*
 * Checks a page's menu_popup arguments into a PageMenu, refusing the first wrong value with a
 * message that carries its key path, such as items[2].text, and the JSON found there.
 * menu_from_page reads the items in order through read_item, then an optional anchor through
 * anchor_coordinate.
 */
#include "platform/page_menu.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace zolvik::platform {
namespace {

// The command name every refusal quotes.
constexpr std::string_view kCall = "shell:menu_popup";
// X11's window coordinates are 16-bit: an anchor beyond them cannot be meant.
constexpr double kMaxAnchor = 32767;

// The same wording as the refusals of the program's commands.
Error wrong(const std::string& key, std::string_view expected, const Json& found) {
    return make_error(
        fmt::format("invalid args `{}` for command `{}`: expected {}, found {}", key, kCall, expected, found.dump()));
}

Error missing(const std::string& key) { return make_error(fmt::format("command {} missing required key {}", kCall, key)); }

Result<std::string> text_field(const Json& item, const std::string& key, const std::string& path) {
    auto it = item.find(key);
    if (it == item.end()) return missing(path);
    if (!it->is_string()) return wrong(path, "a string", *it);
    return it->get<std::string>();
}

Result<PageMenuItem> read_item(const Json& item, std::size_t index) {
    const std::string path = fmt::format("items[{}]", index);
    if (!item.is_object()) return wrong(path, "an object", item);
    PageMenuItem entry;
    // A true separator returns at once, so its id and text are neither needed nor read; false
    // falls through to a normal item.
    if (auto it = item.find("separator"); it != item.end()) {
        if (!it->is_boolean()) return wrong(path + ".separator", "a boolean", *it);
        entry.separator = it->get<bool>();
        if (entry.separator) return entry;
    }
    auto id = text_field(item, "id", path + ".id");
    if (!id) return std::move(id).take_error();
    auto text = text_field(item, "text", path + ".text");
    if (!text) return std::move(text).take_error();
    entry.id = std::move(id).value();
    entry.text = std::move(text).value();
    // enabled may be left out and then stays true.
    if (auto it = item.find("enabled"); it != item.end()) {
        if (!it->is_boolean()) return wrong(path + ".enabled", "a boolean", *it);
        entry.enabled = it->get<bool>();
    }
    return entry;
}

Result<int> anchor_coordinate(const Json& at, const char* key) {
    const std::string path = std::string("at.") + key;
    auto it = at.find(key);
    if (it == at.end()) return missing(path);
    if (!it->is_number()) return wrong(path, "a number", *it);
    const double value = it->get<double>();
    // The negated test also refuses NaN, which fails every comparison.
    if (!(std::fabs(value) <= kMaxAnchor))
        return wrong(path, fmt::format("a number from {} to {}", -kMaxAnchor, kMaxAnchor), *it);
    // Rounds half away from zero: 10.5 becomes 11, -10.5 becomes -11.
    return static_cast<int>(std::lround(value));
}

}  // namespace

Result<PageMenu> menu_from_page(const Json& args) {
    if (!args.is_object()) return wrong("args", "an object", args);
    PageMenu menu;
    auto items = args.find("items");
    if (items == args.end()) return missing("items");
    if (!items->is_array()) return wrong("items", "a list", *items);
    // An empty list is accepted and gives a menu with no entries.
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = read_item((*items)[i], i);
        if (!item) return std::move(item).take_error();
        menu.items.push_back(std::move(item).value());
    }
    // A null `at` counts as none, so the menu goes to the pointer.
    if (auto at = args.find("at"); at != args.end() && !at->is_null()) {
        if (!at->is_object()) return wrong("at", "an object with x and y", *at);
        auto x = anchor_coordinate(*at, "x");
        if (!x) return std::move(x).take_error();
        auto y = anchor_coordinate(*at, "y");
        if (!y) return std::move(y).take_error();
        // Both coordinates must pass before `at` is set, so a half-read anchor is never kept.
        menu.at = std::pair{x.value(), y.value()};
    }
    return menu;
}

}  // namespace zolvik::platform
