/*
 * Bodies of the recording commands: each reads its arguments from the JSON object by key and then
 * either acts on the controller directly or spawns a task under the session log target. It returns
 * null without waiting for that task. Frame capture goes through `launch_frame_upload`, which also
 * checks the live record before spawning. The shortcut handler reaches the controller through the
 * application handle.
 */
#include "session/session_commands.h"

#include "state/controller.h"
#include "session/finish.h"
#include "session/frame_upload.h"
#include "session/live_session.h"
#include "session/phases.h"
#include "session/posts.h"
#include "session/stop_triggers.h"
#include "server/log_targets.h"

namespace zolvik {

Json start_recording_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    spawn(kSessionTarget, begin_recording(ctl));
    return nullptr;
}

Json stop_recording_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    spawn(kSessionTarget, request_stop(ctl));
    return nullptr;
}

Json cancel_countdown_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    cancel_countdown(*ctl);
    return nullptr;
}

Json confirm_recording_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    spawn(kSessionTarget, confirm_request(ctl));
    return nullptr;
}

Json detector_flushed_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    detector_flushed(*ctl);
    return nullptr;
}

Json post_signal_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json& args) {
    // The argument keys are the caller's camelCase names, and `payload` is passed on as raw JSON.
    post_signal(*ctl, args.at("kind").get<std::string>(), args.at("tMs").get<std::uint64_t>(),
                args.at("tEndMs").get<std::uint64_t>(), args.at("payload"));
    return nullptr;
}

Json post_pointer_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json& args) {
    post_pointer(*ctl, args.at("samples"));
    return nullptr;
}

Json capture_frame_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json& args) {
    launch_frame_upload(*ctl, args.at("atMs").get<std::uint64_t>(), args.at("live").get<bool>(),
                        args.at("reason").get<std::string>());
    return nullptr;
}

void launch_frame_upload(Controller& ctl, std::uint64_t at_ms, bool live, const std::string& reason) {
    // A reason the detector sends that is not acted on stops here, before the live record is read.
    if (!frame_reason_acted_on(reason)) return;
    auto record = ctl.live();
    // No upload happens without a live recording, or once a stop has begun (a nonzero `stopping`).
    if (!record || record->stopping.load() != 0) return;
    // The callback below captures only the relay pointer, not the whole live record.
    auto relay = record->relay;
    FrameDestination destination{record->capture, record->api, record->id,
                                 [relay](std::vector<std::uint8_t> jpeg) {
                                     // The relay's queue drops what does not fit without telling.
                                     relay->push_picture(std::move(jpeg));
                                     // Always true, so the uploader cannot tell whether the
                                     // picture was kept.
                                     return true;
                                 }};
    spawn(kSessionTarget, upload_frame_task(reason, std::move(destination), at_ms, live));
}

void on_recording_shortcut(const AppHandle& app) {
    // A press with no controller is ignored.
    if (auto ctl = app->controller()) spawn(kSessionTarget, on_record_hotkey(std::move(ctl)));
}

}  // namespace zolvik
