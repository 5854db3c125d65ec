/*
 * Encodes bytes as standard base64 and runs a recording's periodic grid emitter. grid_task waits
 * for each tick of the source's period and computes the luma grid on the blocking pool. It
 * re-encodes the text only when a new grid object arrives, and emits the payload to every page
 * until stopping reports true.
 */
#include "session/grid_task.h"

#include <openssl/evp.h>

#include "state/page_events.h"
#include "platform/shell.h"
#include "runtime/json.h"
#include "runtime/sync.h"
#include "session/frames.h"

namespace zolvik {

std::string base64_standard(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes; the 16000 grid bytes give 5334
    // groups, which is 21336 characters.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the number of characters written, not counting the terminating NUL,
    // so the string keeps only the encoded text.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

Task<void> grid_task(AppHandle app, GridSource source) {
    Interval interval(source.period);
    std::shared_ptr<const LumaGrid> last_grid;
    std::string last_text;
    for (;;) {
        // Checked before each tick, so once a finish has begun the loop ends on its next pass.
        if (source.stopping && source.stopping()) co_return;
        co_await interval.tick();
        const auto at_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - source.started).count();
        std::shared_ptr<const LumaGrid> grid;
        try {
            // A plain pointer in the job: GCC 12 may destroy a co_await's temporaries twice, and the
            // source's reference keeps the capture alive anyway.
            CaptureShared* capture = source.capture.get();
            grid = co_await run_blocking([capture] { return luma_grid(*capture); });
        } catch (...) {
            if (is_abort(std::current_exception())) throw;
            grid = nullptr;  // a failed computation counts as no grid
        }
        // With no frame, or a failed computation, nothing is emitted on this tick.
        if (!grid) continue;
        if (grid != last_grid) {
            last_text = source.encode(grid->luma);
            last_grid = grid;
        }
        // Clamped at 0 before the unsigned cast, so a negative difference does not wrap.
        const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(at_ms, 0));
        if (app && app->shell) app->shell->emit_all(page_event::kGrid, grid_payload(at, last_text));
    }
}

}  // namespace zolvik
