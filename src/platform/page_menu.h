#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json.h"
#include "runtime/result.h"

namespace zolvik::platform {

//! One entry of a menu a page pops up: a separator, or an item with its id and text.
struct PageMenuItem {
    bool separator = false;
    std::string id;
    std::string text;
    bool enabled = true;
};

//! A menu as a page asks for it: its entries, and where its top-left corner goes in the calling window's
//! logical pixels (nothing: at the pointer).
struct PageMenu {
    std::vector<PageMenuItem> items;
    std::optional<std::pair<int, int>> at;
};

//! Reads the arguments of a page's menu call ({"items", "at"}), naming the first thing that is wrong.
Result<PageMenu> menu_from_page(const Json& args);

}  // namespace zolvik::platform
