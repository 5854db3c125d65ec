#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zolvik::platform {

//! Texts at least this long are kept by the page instead of being sent again; WebKit sends a message
//! of more than a few kilobytes through shared memory it maps and unmaps on both sides.
inline constexpr std::size_t kKeptTextMin = 4096;

//! Writes the scripts that hand events to one page. A long text in a payload that the page already got
//! with the previous event of the same name is not sent again: the script uses the page's own copy. The
//! page's listeners see the same payload either way.
class PageEventScripts {
public:
    //! The script that delivers `event` with `payload_json` (JSON text; empty means null).
    std::string script(std::string_view event, const std::string& payload_json);
    //! The page was loaded again and has kept nothing.
    void forget() { kept_.clear(); }

private:
    //! Per event name, the JSON literal of the long text the page keeps.
    std::map<std::string, std::string, std::less<>> kept_;
};

}  // namespace zolvik::platform
