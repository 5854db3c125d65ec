/*
 * Recording needs both microphone and screen capture allowed; with no permissions object it is
 * refused.
 */
#include "session/recording_permitted.h"

#include "platform/permissions.h"

namespace zolvik {

bool recording_permitted(App& app) {
    return app.permissions && app.permissions->mic_authorization() == platform::MicAuthorization::Authorized &&
           app.permissions->screen_capture_preflight();
}

}  // namespace zolvik
