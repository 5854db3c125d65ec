#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/snapshot.h"

namespace zolvik {

// What the live relay reports to the recording over its event channel.

struct RelayFinal {
    std::string text;
    std::uint64_t end_ms = 0;
    bool operator==(const RelayFinal&) const = default;
};
struct RelayPartial {
    std::string text;
    bool operator==(const RelayPartial&) const = default;
};
struct RelayNotes {
    std::vector<LiveNote> notes;
    bool operator==(const RelayNotes&) const = default;
};
//! The relay is over: the server's close reason, or "unreachable".
struct RelayEnded {
    std::string reason;
    bool operator==(const RelayEnded&) const = default;
};
using RelayEvent = std::variant<RelayFinal, RelayPartial, RelayNotes, RelayEnded>;

}  // namespace zolvik
