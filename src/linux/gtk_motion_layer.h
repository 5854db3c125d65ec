#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/motion.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace zolvik::platform {

//! Draws a motion source over a widget (a web view) after the widget has drawn itself, and asks for a
//! redraw of only the area the shapes cover, once per step while the widget is mapped. The web view then
//! repaints that area from what its page last painted, without the page painting again.
class GtkMotionLayer {
public:
    explicit GtkMotionLayer(GtkWidget* widget);
    ~GtkMotionLayer();
    GtkMotionLayer(const GtkMotionLayer&) = delete;
    GtkMotionLayer& operator=(const GtkMotionLayer&) = delete;

    //! Nothing stops the motion (and clears what it drew).
    void set_source(std::shared_ptr<const MotionSource> source);

    // Signal and timer trampolines.
    void draw(cairo_t* cairo);
    void step();

private:
    struct Area {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    void invalidate(const std::optional<Area>& area);

    GtkWidget* widget_;
    unsigned long draw_handler_ = 0;
    unsigned timer_ = 0;
    std::shared_ptr<const MotionSource> source_;
    //! What the last step drew, and where: the next step clears it.
    std::vector<MotionShape> shapes_;
    std::optional<Area> drawn_;
};

}  // namespace zolvik::platform
