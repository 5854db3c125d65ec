#include "session/grid_events.h"

#include "runtime/json.h"
#include "session/grid_task.h"

namespace zolvik {

std::string GridEvents::payload(const std::shared_ptr<const LumaGrid>& grid, std::uint64_t at_ms) {
    Json event;
    event["atMs"] = at_ms;
    // A new frame with the same pixels (a cursor blink elsewhere, a repaint of the same picture) makes a
    // new grid object with equal bytes: it is still the grid the page holds.
    const bool same = sent_ && (grid == sent_ || grid->luma == sent_->luma);
    if (same && ++repeats_ < resend_every_) {
        event["unchanged"] = true;
        return event.dump();
    }
    if (grid != sent_) {
        if (!same) sent_text_ = base64_standard(grid->luma);
        sent_ = grid;
    }
    repeats_ = 0;
    event["luma"] = sent_text_;
    return event.dump();
}

}  // namespace zolvik
