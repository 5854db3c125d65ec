#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/runtime.h"

namespace zolvik {

class Controller;

//! 1 while a refresh task runs.
extern std::atomic<std::uint8_t> account_refresh_running;

//! Asks the server for the account and writes `account` and `accountsEnabled`; forgets the device token
//! first when the server no longer knows it. A failure is logged and changes nothing.
Task<void> refresh_account(std::shared_ptr<Controller> ctl);

//! Refreshes the account in the background while it has not been checked yet.
void refresh_account_once(const std::shared_ptr<Controller>& ctl);

}  // namespace zolvik
