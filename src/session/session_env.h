#pragma once

#include <chrono>
#include <memory>

#include "state/app.h"
#include "runtime/runtime.h"
#include "session/capture_shared.h"

namespace zolvik {

class RecordingParts;

//! Every wait of the recording session, in one place. Tests shorten them through the application's
//! `session_env`; `SessionTimings{}` holds the product's values.
struct SessionTimings {
    //! One step of the 3-2-1 countdown.
    Millis countdown_tick{1000};
    //! The island's detector-flush acknowledgement.
    Millis flush_wait{1500};
    //! Handing the relay its finish command.
    Millis relay_handover{2000};
    //! A recording of at least this long opens its result page whoever stopped it.
    Millis page_min_duration{3000};
    //! Quit waits this long for a recording that is still starting ...
    Millis quit_start_wait{20000};
    //! ... looking this often ...
    Millis quit_poll{100};
    //! ... and this long for a finish that another stop began.
    Millis quit_finish_wait{40000};
    //! A record link this soon after the last one acted on is ignored.
    Millis link_debounce{2000};
    //! A prompt nobody answers goes away after this.
    Millis prompt_timeout{60000};
    //! How long the two kinds of notice stay up.
    Millis notice_short{3000};
    Millis notice_long{6000};
};

//! The session's environment for one application: its timings, the capture's, and the pieces a recording
//! is assembled from. An application without one uses the product's timings and `default_recording_parts()`.
struct SessionEnv {
    SessionTimings timings;
    CaptureTimings capture_timings;
    std::shared_ptr<RecordingParts> parts;
};

const SessionTimings& session_timings(const App& app);
const CaptureTimings& session_capture_timings(const App& app);
RecordingParts& recording_parts(const App& app);

}  // namespace zolvik
