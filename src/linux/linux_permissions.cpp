/*
 * Answers permission questions without prompting anyone. Screen capture is probed by reading one
 * pixel of the X root window over a connection that is opened on demand and kept under a mutex.
 * The microphone counts as authorized while the audio host can list input devices. The request
 * methods simply repeat those probes.
 */
#include "linux/linux_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "linux/x11_connection.h"
#include "runtime/log.h"

namespace zolvik::platform {

LinuxPermissions::LinuxPermissions(AudioHost* audio, std::string display)
    : audio_(audio), display_(std::move(display)) {}

LinuxPermissions::~LinuxPermissions() = default;

bool LinuxPermissions::screen_capture_preflight() {
    std::lock_guard lock(mutex_);
    // A connection marked lost is dropped here, and a new one is opened in the next step.
    if (connection_ && connection_->lost()) connection_.reset();
    if (!connection_) {
        auto opened = linux_x11::X11Connection::open(display_);
        if (!opened) return false;
        connection_ = std::move(opened).value();
    }
    Display* display = connection_->display();
    (void)connection_->take_error();
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    // XSync makes the server handle the request and deliver any error before take_error reads it.
    XSync(display, False);
    bool grabbed = image != nullptr && connection_->take_error() == 0;
    if (image) XDestroyImage(image);
    // A connection lost during the probe counts as a failed grab.
    return grabbed && !connection_->lost();
}

bool LinuxPermissions::request_screen_capture() { return screen_capture_preflight(); }

MicAuthorization LinuxPermissions::mic_authorization() {
    if (!audio_) return MicAuthorization::Unavailable;
    // A null host gives Unavailable. A failing device query gives NotDetermined.
    return audio_->input_devices() ? MicAuthorization::Authorized : MicAuthorization::NotDetermined;
}

void LinuxPermissions::request_mic(std::function<void(bool granted)> done) {
    // done runs synchronously on the caller's thread, before request_mic returns.
    done(mic_authorization() == MicAuthorization::Authorized);
}

void LinuxPermissions::open_privacy_settings(std::string_view pane) {
    log::target("zolvik_desktop_lib::onboarding")
        ->info("[zolvik/onboarding] no privacy settings to open for the {} on this desktop", pane);
}

}  // namespace zolvik::platform
