/*
 * Paints animated rounded, gradient-filled rectangles over a widget. set_source starts a timer
 * whose step fetches the current shapes and queues a redraw of their bounding area and of the
 * previous one. The draw handler, run after the widget's own drawing, fills the stored shapes.
 * shapes_ and drawn_ carry each step's result to draw and to the next step.
 */
#include "linux/gtk_motion_layer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zolvik::platform {
namespace {

gboolean on_draw(GtkWidget*, cairo_t* cairo, gpointer self) {
    static_cast<GtkMotionLayer*>(self)->draw(cairo);
    // FALSE lets later draw handlers run as well.
    return FALSE;
}

gboolean on_step(gpointer self) {
    static_cast<GtkMotionLayer*>(self)->step();
    return G_SOURCE_CONTINUE;
}

void rounded_rectangle(cairo_t* cairo, const MotionShape& shape) {
    // Radii are clamped to half the side: a 10-wide shape with corner_x 8 gets rx 5. draw skips
    // shapes without positive size, so the upper bound is never negative.
    const double rx = std::clamp(shape.corner_x, 0.0, shape.width / 2);
    const double ry = std::clamp(shape.corner_y, 0.0, shape.height / 2);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cairo, shape.x, shape.y, shape.width, shape.height);
        return;
    }
    // An elliptical corner: a unit circle's quarter, scaled to the two radii.
    auto corner = [&](double cx, double cy, double from) {
        cairo_save(cairo);
        cairo_translate(cairo, cx, cy);
        cairo_scale(cairo, rx, ry);
        cairo_arc(cairo, 0, 0, 1, from, from + M_PI / 2);
        // Restore undoes the scale; the arc points already added stay where they were placed.
        cairo_restore(cairo);
    };
    // A new sub-path, so the first arc joins no earlier point; corners then run clockwise from the
    // top right.
    cairo_new_sub_path(cairo);
    corner(shape.x + shape.width - rx, shape.y + ry, -M_PI / 2);
    corner(shape.x + shape.width - rx, shape.y + shape.height - ry, 0);
    corner(shape.x + rx, shape.y + shape.height - ry, M_PI / 2);
    corner(shape.x + rx, shape.y + ry, M_PI);
    cairo_close_path(cairo);
}

}  // namespace

GtkMotionLayer::GtkMotionLayer(GtkWidget* widget) : widget_(widget) {
    // Connected after the widget's own handler, so the shapes land on top of its drawing.
    draw_handler_ = g_signal_connect_after(widget_, "draw", G_CALLBACK(on_draw), this);
}

GtkMotionLayer::~GtkMotionLayer() {
    // Both the timer and the handler carry this, so they are removed before the object goes.
    if (timer_) g_source_remove(timer_);
    if (draw_handler_) g_signal_handler_disconnect(widget_, draw_handler_);
}

void GtkMotionLayer::set_source(std::shared_ptr<const MotionSource> source) {
    source_ = std::move(source);
    if (source_ && !timer_) {
        // The interval is in whole milliseconds: 60 steps per second would give 16 ms. The
        // immediate step shows the first frame without waiting a tick; a new source while running
        // keeps the timer.
        timer_ = g_timeout_add(1000 / kMotionStepsPerSecond, on_step, this);
        step();
    } else if (!source_) {
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
        shapes_.clear();
        // The old area is redrawn without shapes, which wipes the last frame.
        invalidate(drawn_);
        drawn_.reset();
    }
}

void GtkMotionLayer::invalidate(const std::optional<Area>& area) {
    if (!area) return;
    gtk_widget_queue_draw_area(widget_, area->x0, area->y0, area->x1 - area->x0, area->y1 - area->y0);
}

// Asks for the area the shapes cover now and the one they covered before; the drawing itself happens in
// the widget's draw, where the web view has just repainted the same area underneath.
void GtkMotionLayer::step() {
    // While unmapped nothing is fetched, and drawn_ keeps the last area so it is still cleared
    // later.
    if (!source_ || !gtk_widget_get_mapped(widget_)) return;
    shapes_ = source_->shapes_at(MotionSource::Clock::now());
    std::optional<Area> now;
    // Each box is widened to whole pixels, e.g. x 10.5 with width 20 gives x0 9 and x1 32. The
    // boxes are merged into one area.
    for (const auto& shape : shapes_) {
        // One pixel more on every side: antialiased edges reach into it.
        Area area{static_cast<int>(std::floor(shape.x)) - 1, static_cast<int>(std::floor(shape.y)) - 1,
                  static_cast<int>(std::ceil(shape.x + shape.width)) + 1,
                  static_cast<int>(std::ceil(shape.y + shape.height)) + 1};
        if (!now) {
            now = area;
            continue;
        }
        now->x0 = std::min(now->x0, area.x0);
        now->y0 = std::min(now->y0, area.y0);
        now->x1 = std::max(now->x1, area.x1);
        now->y1 = std::max(now->y1, area.y1);
    }
    // The old area is queued too, so the last frame is wiped where shapes no longer fall. With no
    // shapes, only the old area is redrawn.
    invalidate(drawn_);
    invalidate(now);
    drawn_ = now;
}

void GtkMotionLayer::draw(cairo_t* cairo) {
    if (!source_) return;
    for (const auto& shape : shapes_) {
        if (shape.width <= 0 || shape.height <= 0 || shape.opacity <= 0) continue;
        // The gradient runs vertically from the top colour to the bottom colour, both at the
        // shape's opacity.
        cairo_pattern_t* fill = cairo_pattern_create_linear(0, shape.y, 0, shape.y + shape.height);
        cairo_pattern_add_color_stop_rgba(fill, 0, shape.top.red, shape.top.green, shape.top.blue, shape.opacity);
        cairo_pattern_add_color_stop_rgba(fill, 1, shape.bottom.red, shape.bottom.green, shape.bottom.blue,
                                          shape.opacity);
        rounded_rectangle(cairo, shape);
        cairo_set_source(cairo, fill);
        cairo_fill(cairo);
        // The context holds its own reference to the source, so the pattern can be released here.
        cairo_pattern_destroy(fill);
    }
}

}  // namespace zolvik::platform
