#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/screen_source.h"

typedef struct _XDisplay Display;

namespace zolvik::platform::linux_x11 {

//! The monitors XRandR reports (pixels, top-left origin), primary first. A monitor that encloses another
//! one (the output behind monitors set up with `xrandr --setmonitor`) is left out so each area is
//! offered once. Without RandR the whole screen is the one monitor.
std::vector<Monitor> list_monitors(Display* display);

class X11Connection;

//! The X11 screen source: monitors from XRandR, the pointer from XQueryPointer, and capture streams that
//! grab the chosen monitor through MIT-SHM at most at the configured rate, skip grabs while XDamage
//! reports nothing new on that monitor and the pointer stays put, composite the XFixes cursor image,
//! and scale to the requested size. A lost display, or a monitor that goes away, ends a stream through
//! `on_stopped`. Stopping or dropping a stream never waits for its grab thread, which may be stuck on a
//! server that does not answer; the stop's completion runs once the thread has ended.
class X11ScreenSource final : public ScreenSource {
public:
    //! `display_name` empty: $DISPLAY.
    explicit X11ScreenSource(std::string display_name = {});
    ~X11ScreenSource() override;

    void shareable_content(std::function<void(Result<ShareableContent>)> done) override;
    std::optional<Point> pointer_location() override;
    Result<std::unique_ptr<CaptureStream>> make_stream(const StreamConfiguration& configuration,
                                                       StreamCallbacks callbacks) override;
    //! Refuses in a Wayland session, where an X11 grab shows only the X11 windows.
    std::optional<std::string> recording_refusal() override;

private:
    //! The query connection, opened on first use and again after it was lost. Requires `mutex_`.
    Result<X11Connection*> query_connection();

    std::string display_name_;
    bool wayland_session_ = false;
    std::mutex mutex_;
    std::unique_ptr<X11Connection> query_;
};

}  // namespace zolvik::platform::linux_x11
