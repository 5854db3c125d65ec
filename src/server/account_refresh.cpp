/*
 * Asks the server for the session and writes the account and the accounts-enabled flag into the
 * controller's snapshot. The once variant starts this as a background task only while that flag is
 * still unchecked. A process-wide atomic flag keeps at most one such task running at a time.
 */
#include "server/account_refresh.h"

#include "state/controller.h"
#include "runtime/log.h"
#include "server/api_client.h"
#include "server/device_token.h"
#include "server/endpoints.h"
#include "server/log_targets.h"

namespace zolvik {

std::atomic<std::uint8_t> account_refresh_running{0};

Task<void> refresh_account(std::shared_ptr<Controller> ctl) {
    auto session = co_await fetch_session(api_client_from_state(*ctl));
    if (!session) {
        auto server = ctl->snapshot_locked().server;
        log::target(kLibTarget)->warn("[zolvik/auth] could not reach {}: {}", server, session.error().text());
        co_return;
    }
    if (session->signed_out) forget_device_token(*ctl);
    ctl->publish([&](Snapshot& s) {
        s.accounts_enabled = session->accounts ? 1 : 0;
        if (session->user)
            s.account = AccountInfo{session->user->email, session->user->name};
        else
            s.account.reset();
    });
}

void refresh_account_once(const std::shared_ptr<Controller>& ctl) {
    // 2 is the snapshot's "not checked yet".
    if (ctl->snapshot_locked().accounts_enabled != 2) return;
    // exchange sets the flag and returns its old value, so a caller that arrives while a task runs
    // sees 1 and leaves.
    if (account_refresh_running.exchange(1) == 1) return;
    spawn(kLibTarget, [](std::shared_ptr<Controller> ctl) -> Task<void> {
        // The guard clears the flag when the coroutine frame is destroyed, so a later call can
        // start a new refresh.
        struct Release {
            ~Release() { account_refresh_running.store(0); }
        } release;
        co_await refresh_account(std::move(ctl));
    }(ctl));
}

}  // namespace zolvik
