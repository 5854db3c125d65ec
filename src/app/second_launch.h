#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvik {

//! True when the argument starts with "zolvik:" in ASCII letters of any case.
bool is_deep_link_argument(std::string_view argument);
//! The link arguments of a launch, in order.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments);

}  // namespace zolvik
