#pragma once

#include <memory>
#include <mutex>

#include "platform/audio_host.h"
#include "platform/permissions.h"

namespace zolvik::platform::linux_x11 {
class X11Connection;
}

namespace zolvik::platform {

//! Linux asks no one: the microphone counts as granted while the audio server answers, screen capture
//! as allowed while a grab of the root window works. There are no privacy panes to open.
class LinuxPermissions : public Permissions {
public:
    //! `audio` may be null (no audio server at start); `display` is the X display name, empty for $DISPLAY.
    LinuxPermissions(AudioHost* audio, std::string display);
    ~LinuxPermissions() override;

    bool screen_capture_preflight() override;
    bool request_screen_capture() override;
    MicAuthorization mic_authorization() override;
    void request_mic(std::function<void(bool granted)> done) override;
    void open_privacy_settings(std::string_view pane) override;

private:
    AudioHost* audio_;
    std::string display_;
    std::mutex mutex_;
    std::unique_ptr<linux_x11::X11Connection> connection_;
};

}  // namespace zolvik::platform
