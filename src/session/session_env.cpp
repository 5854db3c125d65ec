/*
 * Looks up the session timings, the capture timings and the recording parts of an application.
 * When the application has no session environment, it falls back to function-local static defaults
 * or `default_recording_parts()`.
 */
#include "session/session_env.h"

#include "session/recording_parts.h"

namespace zolvik {

const SessionTimings& session_timings(const App& app) {
    static const SessionTimings defaults{};
    return app.session_env ? app.session_env->timings : defaults;
}

const CaptureTimings& session_capture_timings(const App& app) {
    static const CaptureTimings defaults{};
    return app.session_env ? app.session_env->capture_timings : defaults;
}

RecordingParts& recording_parts(const App& app) {
    if (app.session_env && app.session_env->parts) return *app.session_env->parts;
    return default_recording_parts();
}

}  // namespace zolvik
