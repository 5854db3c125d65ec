/*
 * Decides which frame reasons produce a frame, and runs one frame's grab and upload: the pixel
 * work goes to the blocking pool, the live JPEG to the relay queue and the main JPEG to the
 * server.
 */
#include "session/frame_upload.h"

#include "runtime/log.h"
#include "server/endpoints.h"
#include "session/frames.h"

namespace zolvik {

bool frame_reason_acted_on(std::string_view reason) {
    return reason == "baseline" || reason == "post_change" || reason == "deixis";
}

Task<void> upload_frame_task(std::string reason, FrameDestination destination, std::uint64_t at_ms, bool live) {
    std::optional<GrabbedFrame> grabbed;
    try {
        // A plain pointer in the job: GCC 12 may destroy a co_await's temporaries twice, and the
        // destination's reference keeps the capture alive anyway.
        CaptureShared* capture = destination.capture.get();
        grabbed = co_await run_blocking([capture, live] { return grab_frame_jpeg(*capture, live); });
    } catch (...) {
        // An abort is rethrown so the task can still be cancelled; any other failure drops only
        // this frame.
        if (is_abort(std::current_exception())) throw;
        co_return;
    }
    if (!grabbed) co_return;
    // A refusal from push_live is ignored, and the main post goes ahead either way.
    if (grabbed->live && destination.push_live) (void)destination.push_live(std::move(*grabbed->live));
    if (!grabbed->main) co_return;
    const EncodedFrame& main = *grabbed->main;
    auto sent = co_await send_frame(destination.api, destination.id, at_ms, reason, main.width, main.height,
                                    std::string(main.jpeg.begin(), main.jpeg.end()));
    if (!sent) log::target("zolvik_desktop_lib::session")->warn("[zolvik/frames] {}: {}", at_ms, sent.error().text());
}

}  // namespace zolvik
