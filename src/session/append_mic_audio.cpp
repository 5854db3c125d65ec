/*
 * Places microphone samples on the MP4 audio track at a running sample position kept in the shared
 * writer state, all under the writer lock.
 */
#include "session/append_mic_audio.h"

#include "media/segment_writer.h"
#include "runtime/log.h"

namespace zolvik {

void append_mic_audio(CaptureShared& shared, std::span<const float> samples, std::uint32_t rate,
                      std::optional<std::uint64_t> offset_ms) {
    std::lock_guard lock(shared.writer_mutex);
    if (!shared.writer) return;
    WriterState& state = *shared.writer;
    if (offset_ms) {
        // An offset in ms becomes a sample position at the incoming rate, e.g. 1500 ms at 48000 Hz
        // is 72000; it only moves forward, and it applies even when the samples are empty or audio
        // is off.
        const std::uint64_t position = *offset_ms * rate / 1000;
        if (position > state.audio_position) state.audio_position = position;
    }
    if (samples.empty() || !state.audio_on || !writer_status_check(state)) return;
    if (rate != state.audio_rate) {
        if (!state.rate_change_logged) {
            state.rate_change_logged = true;
            log::target(kCaptureTarget)
                ->warn("[zolvik/capture] mic changed to {} Hz; the MP4's audio track stops here", rate);
        }
        return;
    }
    const std::uint64_t position = state.audio_position;
    // The position advances before the append, so a failed append still moves the timeline on.
    state.audio_position += samples.size();
    if (auto placed = state.writer->append_audio(samples, position); !placed && !state.wrap_failure_logged) {
        state.wrap_failure_logged = true;
        log::target(kCaptureTarget)
            ->error("[zolvik/capture] could not wrap mic audio for the MP4; its audio track will be silent");
    }
}

}  // namespace zolvik
