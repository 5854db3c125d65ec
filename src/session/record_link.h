#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! The record-link task: debounce, phase and sign-in checks, the lookup of the request on the server,
//! and the prompt it raises when the request is open.
Task<void> handle_record_link(std::shared_ptr<Controller> ctl, std::string request_id);
//! A request's text cut down to one clean line of at most 80 characters, with invisible format
//! characters shown as markers.
std::string sanitize_brief(std::string_view text);
//! Drops the prompt of raise `g` when it is still up after the prompt time-out.
Task<void> prompt_timeout(std::shared_ptr<Controller> ctl, std::uint64_t g);
//! Asking to idle with the request cleared; true only when a prompt was up.
bool dismiss_prompt(Controller& ctl);
//! Forgets a device token the server does not know and shows the popover.
void sign_out_unknown_token(Controller& ctl);

}  // namespace zolvik
