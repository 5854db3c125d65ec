#pragma once

#include <functional>
#include <string_view>

namespace zolvik::platform {

enum class MicAuthorization { Authorized, NotDetermined, Denied, Restricted, Unavailable };

//! Recording permissions of the desktop.
class Permissions {
public:
    virtual ~Permissions() = default;
    //! Screen capture allowed, asked without prompting.
    virtual bool screen_capture_preflight() = 0;
    //! Asks for screen capture; answers whether it is allowed now.
    virtual bool request_screen_capture() = 0;
    virtual MicAuthorization mic_authorization() = 0;
    //! Asks for the microphone; the callback gets the answer on any thread.
    virtual void request_mic(std::function<void(bool granted)> done) = 0;
    //! Opens the desktop's privacy settings for a pane ("microphone" or "screen").
    virtual void open_privacy_settings(std::string_view pane) = 0;
};

}  // namespace zolvik::platform
