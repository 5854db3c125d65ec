/*
 * Sends signal and pointer events for the live recording by spawning one upload task per event.
 * Each task holds the `LiveSession` `shared_ptr`, so the record's `api` and `id` remain valid for
 * the whole upload. When the slot is empty, nothing is sent. Failed signal uploads are logged as
 * warnings, while the result of a pointer upload is discarded.
 */
#include "session/posts.h"

#include "state/controller.h"
#include "runtime/log.h"
#include "server/endpoints.h"
#include "server/records.h"
#include "session/live_session.h"
#include "server/log_targets.h"

namespace zolvik {

void post_signal(Controller& ctl, const std::string& kind, std::uint64_t t_ms, std::uint64_t t_end_ms,
                 const Json& payload) {
    // The body is built before the slot is checked, so it is built even when no recording is live.
    auto body = signal_body_json(kind, payload, t_end_ms, t_ms);
    // Signals still go out while the finish runs and the record is in the slot: the flush relies on it.
    if (auto record = ctl.live()) spawn(kSessionTarget, upload_signal_task(std::move(record), std::move(body)));
}

void post_pointer(Controller& ctl, const Json& samples) {
    auto body = pointer_body_json(samples);
    // Pointer samples, like signals, go out only while a record sits in the live slot.
    if (auto record = ctl.live()) spawn(kSessionTarget, upload_pointer_task(std::move(record), std::move(body)));
}

Task<void> upload_signal_task(std::shared_ptr<LiveSession> record, Json body) {
    auto sent = co_await send_signal(record->api, record->id, std::move(body));
    if (!sent) log::target(kSessionTarget)->warn("[zolvik/signals] {}", sent.error().text());
}

Task<void> upload_pointer_task(std::shared_ptr<LiveSession> record, Json body) {
    (void)co_await send_pointer(record->api, record->id, std::move(body));
}

}  // namespace zolvik
