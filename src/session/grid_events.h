#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/frames.h"

namespace zolvik {

//! The page that hosts the screen-change detector: the only one the grid goes to.
inline constexpr const char* kGridPage = "island";
//! On a still screen the whole grid is sent again on every this-many-th pass, so a page that was
//! loaded (or reloaded) after the last whole grid has one to repeat within a second.
inline constexpr int kGridResendEvery = 5;

//! Makes the "zolvik://grid" payloads of one recording. A grid whose bytes differ from the last grid
//! sent whole goes out whole, {"atMs", "luma"}; a grid equal to it goes out as {"atMs", "unchanged": true},
//! which the page reads as that same grid again, so the detector sees the same sample either way.
class GridEvents {
public:
    explicit GridEvents(int resend_every = kGridResendEvery) : resend_every_(resend_every) {}

    //! The JSON text of the event for `grid` seen `at_ms` after the capture started.
    std::string payload(const std::shared_ptr<const LumaGrid>& grid, std::uint64_t at_ms);

private:
    int resend_every_;
    //! The grid last sent whole and its base64 text; the text is made once per grid object.
    std::shared_ptr<const LumaGrid> sent_;
    std::string sent_text_;
    //! Passes since the last whole grid.
    int repeats_ = 0;
};

}  // namespace zolvik
