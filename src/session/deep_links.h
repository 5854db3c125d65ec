#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/app.h"

namespace zolvik {

//! A record link that passed the check: its 12-byte request id.
struct AcceptedLink {
    std::string request_id;
};
//! Why a link was ignored (the exact log text).
struct IgnoredLink {
    std::string_view reason;
};

//! Checks a link against the one accepted form, "zolvik://record?request=" and a 12-byte id (the scheme
//! word in any ASCII case).
std::variant<AcceptedLink, IgnoredLink> check_record_link(std::string_view link);

//! Checks every link in order and starts the record-link task for the first acceptable one.
void dispatch_deep_links(const AppHandle& app, const std::vector<std::string>& links);
//! The deep-link service's event: a JSON array of URLs.
void on_deep_link_event(const AppHandle& app, std::string_view payload);
//! The first argument from `from` on that starts with "zolvik:" in any ASCII case; `args.size()` when none.
std::size_t find_deep_link_arg(std::span<const std::string> args, std::size_t from);
//! The link arguments of a launch, in order.
std::vector<std::string> deep_link_arguments(std::span<const std::string> args);
//! A second launch's arguments: its link arguments, in order, go to the dispatch.
void on_second_instance(const AppHandle& app, std::span<const std::string> args, const std::filesystem::path& cwd);

}  // namespace zolvik
