#include "linux/x11_screen_source.h"
#include "linux/session_type.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "media/pixel_convert.h"
#include "linux/x11_connection.h"
#include "linux/x11_own_windows.h"

namespace zolvik::platform::linux_x11 {

namespace {

struct PixelRect {
    long x = 0, y = 0, width = 0, height = 0;
    bool intersects(const PixelRect& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }
    bool contains(const PixelRect& other) const {
        return x <= other.x && y <= other.y && x + width >= other.x + other.width &&
               y + height >= other.y + other.height;
    }
};

PixelRect pixel_rect(const Monitor& monitor) {
    return {static_cast<long>(monitor.frame.x), static_cast<long>(monitor.frame.y),
            static_cast<long>(monitor.frame.width), static_cast<long>(monitor.frame.height)};
}

}  // namespace

std::vector<Monitor> list_monitors(Display* display) {
    const Window root = DefaultRootWindow(display);
    std::vector<Monitor> monitors;
    int event_base = 0, error_base = 0, count = 0;
    XRRMonitorInfo* infos = nullptr;
    if (XRRQueryExtension(display, &event_base, &error_base)) infos = XRRGetMonitors(display, root, True, &count);
    std::vector<std::pair<bool, Monitor>> found;
    for (int i = 0; i < count; ++i) {
        Monitor monitor;
        monitor.id = static_cast<std::uint32_t>(infos[i].name);
        if (char* name = XGetAtomName(display, infos[i].name)) {
            monitor.name = name;
            XFree(name);
        }
        monitor.frame = Rect{static_cast<double>(infos[i].x), static_cast<double>(infos[i].y),
                             static_cast<double>(infos[i].width), static_cast<double>(infos[i].height)};
        found.emplace_back(infos[i].primary != 0, monitor);
    }
    if (infos) XRRFreeMonitors(infos);
    for (const auto& [primary, monitor] : found) {
        const bool encloses = std::any_of(found.begin(), found.end(), [&](const auto& other) {
            return other.second.id != monitor.id && pixel_rect(monitor).contains(pixel_rect(other.second));
        });
        if (encloses) continue;
        if (primary) {
            monitors.insert(monitors.begin(), monitor);
        } else {
            monitors.push_back(monitor);
        }
    }
    if (monitors.empty()) {
        // No RandR: the whole screen is one monitor.
        Monitor whole;
        whole.id = 0;
        whole.name = "screen";
        whole.frame = Rect{0, 0, static_cast<double>(DisplayWidth(display, DefaultScreen(display))),
                           static_cast<double>(DisplayHeight(display, DefaultScreen(display)))};
        monitors.push_back(whole);
    }
    return monitors;
}

namespace {

// Memory a frame's pixels live in: a shared-memory segment the X server writes into, or the heap.
// It stays valid after the stream and its connection are gone, until its last frame lets go.
class PixelBuffer {
public:
    static std::shared_ptr<PixelBuffer> shared_memory(std::size_t bytes) {
        auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
        buffer->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (buffer->segment_.shmid < 0) return nullptr;
        void* address = shmat(buffer->segment_.shmid, nullptr, 0);
        // Marked for removal at once: the segment disappears with its last attachment, even after a crash.
        shmctl(buffer->segment_.shmid, IPC_RMID, nullptr);
        if (address == reinterpret_cast<void*>(-1)) return nullptr;
        buffer->segment_.shmaddr = static_cast<char*>(address);
        buffer->segment_.readOnly = False;
        buffer->data_ = static_cast<std::uint8_t*>(address);
        return buffer;
    }
    static std::shared_ptr<PixelBuffer> heap(std::size_t bytes) {
        auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
        buffer->heap_ = std::make_unique<std::uint8_t[]>(bytes);
        buffer->data_ = buffer->heap_.get();
        return buffer;
    }
    ~PixelBuffer() {
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
    }
    std::uint8_t* data() const { return data_; }
    XShmSegmentInfo* segment() { return &segment_; }

private:
    PixelBuffer() = default;
    XShmSegmentInfo segment_{};
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t* data_ = nullptr;
};

struct PooledFrame : ScreenFrame {
    std::shared_ptr<PixelBuffer> buffer;
};

constexpr std::size_t kMaxBuffers = 6;
// How often the grab thread looks whether its monitor is still there: XRandR sends no event when a
// monitor set up with `xrandr --setmonitor` is deleted, so the list is read again.
constexpr std::chrono::milliseconds kMonitorCheck{1000};

// Whether XRandR still lists the monitor (by its name), active or not. Without RandR the whole screen is
// the monitor and it cannot go.
bool monitor_present(Display* display, std::uint32_t id) {
    int event_base = 0, error_base = 0;
    if (id == 0 || !XRRQueryExtension(display, &event_base, &error_base)) return true;
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    bool present = false;
    for (int i = 0; i < count && !present; ++i) present = static_cast<std::uint32_t>(infos[i].name) == id;
    if (infos) XRRFreeMonitors(infos);
    return present;
}

// The grab and everything it touches. The grab thread holds it too, so a stream can be stopped and
// destroyed while the thread is still stuck in a request to a server that does not answer: the thread
// ends on its own once the server answers again (or the connection breaks), releases what it used and
// only then runs the stop's completion.
class X11Grab final : public std::enable_shared_from_this<X11Grab> {
public:
    X11Grab(std::unique_ptr<X11Connection> connection, Monitor monitor, StreamConfiguration configuration,
            StreamCallbacks callbacks)
        : connection_(std::move(connection)),
          monitor_(std::move(monitor)),
          area_(pixel_rect(monitor_)),
          configuration_(configuration),
          callbacks_(std::move(callbacks)) {}

    ~X11Grab() {
        // Only a grab that never ran still has its connection here.
        if (connection_) release_x_resources();
    }

    Result<void> prepare() {
        Display* display = connection_->display();
        if (!XShmQueryExtension(display)) return make_error("The X server does not offer shared-memory images.");
        const int screen = DefaultScreen(display);
        visual_ = DefaultVisual(display, screen);
        depth_ = DefaultDepth(display, screen);
        if (depth_ != 24 && depth_ != 32) {
            return make_error("The X screen has a colour depth of " + std::to_string(depth_) + " bits, not 24.");
        }
        scaled_ = configuration_.width != area_.width || configuration_.height != area_.height;
        if (scaled_) {
            // One grab target at the monitor's size; frames are scaled from it into heap buffers.
            scratch_ = attach_new_buffer();
            if (!scratch_) return make_error("Could not share memory with the X server.");
        }
        int error_base = 0;
        has_damage_ = XDamageQueryExtension(display, &damage_event_, &error_base) != 0;
        if (has_damage_) {
            damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
            damage_parts_ = XFixesCreateRegion(display, nullptr, 0);
        }
        has_fixes_ = XFixesQueryExtension(display, &fixes_event_, &error_base) != 0;
        if (has_fixes_) XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
        // Windows appearing, moving or going tell when this program's own windows must be looked up again.
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        if (has_damage_) own_region_ = XFixesCreateRegion(display, nullptr, 0);
        refresh_own_windows();
        XSync(display, False);
        if (connection_->take_error() != 0) return make_error("The X server refused the capture set-up.");
        return ok();
    }

    Result<void> begin() {
        std::lock_guard lock(end_mutex_);
        if (running_ || stopping_.load()) return make_error("The capture is already running.");
        running_ = true;
        std::thread([self = shared_from_this()] {
            self->run();
            self->end();
        }).detach();
        return ok();
    }

    //! Asks the thread to end; `done` (may be empty) runs once it has, here when it never ran.
    void request_stop(std::function<void()> done) {
        stopping_.store(true);
        {
            std::lock_guard lock(end_mutex_);
            if (running_ && !ended_) {
                if (done) on_end_.push_back(std::move(done));
                return;
            }
        }
        if (done) done();
    }

private:
    void end() {
        release_x_resources();
        connection_.reset();
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(end_mutex_);
            ended_ = true;
            waiting = std::move(on_end_);
        }
        for (auto& done : waiting) done();
    }

    std::shared_ptr<PixelBuffer> attach_new_buffer() {
        auto buffer = PixelBuffer::shared_memory(static_cast<std::size_t>(area_.width) * area_.height * 4);
        if (!buffer) return nullptr;
        if (!XShmAttach(connection_->display(), buffer->segment())) return nullptr;
        attached_.push_back(*buffer->segment());
        return buffer;
    }

    // A buffer no frame holds any more (the pool's own reference is the only one), or a new one while
    // the pool has room; null when every buffer is still in use.
    std::shared_ptr<PixelBuffer> free_buffer() {
        for (const auto& buffer : pool_) {
            if (buffer.use_count() == 1) return buffer;
        }
        if (pool_.size() >= kMaxBuffers) return nullptr;
        auto buffer = scaled_ ? PixelBuffer::heap(static_cast<std::size_t>(configuration_.width) *
                                                  configuration_.height * 4)
                              : attach_new_buffer();
        if (buffer) pool_.push_back(buffer);
        return buffer;
    }

    bool grab_into(PixelBuffer& buffer) {
        Display* display = connection_->display();
        XImage* image = XShmCreateImage(display, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                        reinterpret_cast<char*>(buffer.data()), buffer.segment(),
                                        static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height));
        if (!image) return false;
        const bool grabbed = XShmGetImage(display, DefaultRootWindow(display), image, static_cast<int>(area_.x),
                                          static_cast<int>(area_.y), AllPlanes) != 0;
        // Only 32-bit pixels, rows packed, are BGRA as the frames promise.
        const bool packed = image->bits_per_pixel == 32 && image->bytes_per_line == area_.width * 4;
        image->data = nullptr;  // the pixels belong to the buffer
        XDestroyImage(image);
        return grabbed && packed && connection_->take_error() == 0;
    }

    void refresh_cursor() {
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->display());
        if (!cursor) return;
        cursor_width_ = cursor->width;
        cursor_height_ = cursor->height;
        cursor_hot_x_ = cursor->xhot;
        cursor_hot_y_ = cursor->yhot;
        // Xlib hands the pixels over as longs (8 bytes each on 64-bit), premultiplied ARGB in the low 32 bits.
        cursor_pixels_.resize(static_cast<std::size_t>(cursor->width) * cursor->height);
        for (std::size_t i = 0; i < cursor_pixels_.size(); ++i) {
            cursor_pixels_[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
        }
        XFree(cursor);
    }

    PixelRect cursor_rect(long pointer_x, long pointer_y) const {
        return {pointer_x - cursor_hot_x_, pointer_y - cursor_hot_y_, cursor_width_, cursor_height_};
    }

    // Blends the cursor (premultiplied) into a monitor-sized BGRA picture.
    void composite_cursor(std::uint8_t* pixels, long pointer_x, long pointer_y) const {
        const PixelRect rect = cursor_rect(pointer_x - area_.x, pointer_y - area_.y);
        for (long cy = 0; cy < rect.height; ++cy) {
            const long y = rect.y + cy;
            if (y < 0 || y >= area_.height) continue;
            std::uint8_t* row = pixels + static_cast<std::size_t>(y) * area_.width * 4;
            for (long cx = 0; cx < rect.width; ++cx) {
                const long x = rect.x + cx;
                if (x < 0 || x >= area_.width) continue;
                const std::uint32_t argb = cursor_pixels_[static_cast<std::size_t>(cy * rect.width + cx)];
                const std::uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                std::uint8_t* pixel = row + x * 4;
                const std::uint32_t keep = 255 - alpha;
                pixel[0] = static_cast<std::uint8_t>((argb & 0xff) + (pixel[0] * keep + 127) / 255);
                pixel[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (pixel[1] * keep + 127) / 255);
                pixel[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (pixel[2] * keep + 127) / 255);
            }
        }
    }

    // Looks up where this program's windows are, on the root and in the frames' pixels.
    void refresh_own_windows() {
        Display* display = connection_->display();
        own_windows_root_ = own_window_areas(display, static_cast<unsigned long>(getpid()));
        connection_->take_error();  // a window that went during the walk
        own_windows_.clear();
        std::vector<XRectangle> rects;
        for (const auto& area : own_windows_root_) {
            const PixelArea monitor{int(area_.x), int(area_.y), int(area_.width), int(area_.height)};
            if (auto seen = area_in_frame(area, monitor, configuration_.width, configuration_.height))
                own_windows_.push_back(*seen);
            rects.push_back({static_cast<short>(area.x), static_cast<short>(area.y),
                             static_cast<unsigned short>(area.width), static_cast<unsigned short>(area.height)});
        }
        if (own_region_) XFixesSetRegion(display, own_region_, rects.data(), static_cast<int>(rects.size()));
    }

    // Reads pending events; answers whether the monitor's picture or the cursor changed.
    bool drain_events() {
        Display* display = connection_->display();
        bool damaged = false;
        bool windows_changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (has_damage_ && event.type == damage_event_ + XDamageNotify) {
                damaged = true;
            } else if (has_fixes_ && event.type == fixes_event_ + XFixesCursorNotify) {
                cursor_changed_ = true;
            } else if (event.type == MapNotify || event.type == UnmapNotify || event.type == ConfigureNotify ||
                       event.type == DestroyNotify || event.type == ReparentNotify || event.type == CirculateNotify) {
                windows_changed = true;
            }
        }
        // Looked up before the damage is read, so that what a window uncovers as it goes or moves counts
        // while what it draws inside its new place does not.
        if (windows_changed) refresh_own_windows();
        if (!damaged) return false;
        // Take the damage collected so far, leave out what this program's windows drew, and look whether
        // any of the rest lies on our monitor.
        XDamageSubtract(display, damage_, None, damage_parts_);
        if (own_region_ && !own_windows_root_.empty()) XFixesSubtractRegion(display, damage_parts_, damage_parts_, own_region_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display, damage_parts_, &count);
        bool ours = false;
        for (int i = 0; i < count && !ours; ++i) {
            ours = area_.intersects({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
        }
        if (rects) XFree(rects);
        return ours;
    }

    void run() {
        Display* display = connection_->display();
        const auto interval = configuration_.minimum_frame_interval;
        auto next_tick = std::chrono::steady_clock::now();
        bool first = true;
        long last_pointer_x = -1, last_pointer_y = -1;
        auto next_monitor_check = next_tick + kMonitorCheck;
        bool monitor_gone = false;
        if (configuration_.shows_cursor && has_fixes_) refresh_cursor();
        while (!stopping_.load()) {
            std::this_thread::sleep_until(next_tick);
            // Ticks missed while a frame took long are skipped, not bunched.
            const auto now = std::chrono::steady_clock::now();
            next_tick += interval;
            if (next_tick < now) next_tick = now + interval - (now - next_tick) % interval;
            if (stopping_.load()) break;
            if (now >= next_monitor_check) {
                next_monitor_check = now + kMonitorCheck;
                // A monitor that went would otherwise leave its last picture recorded over and over.
                if (!monitor_present(display, monitor_.id) && !connection_->lost()) {
                    monitor_gone = true;
                    break;
                }
            }

            bool changed = drain_events() || first || !has_damage_;
            long pointer_x = last_pointer_x, pointer_y = last_pointer_y;
            if (configuration_.shows_cursor) {
                Window root_return = 0, child = 0;
                int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
                unsigned mask = 0;
                if (XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &win_x,
                                  &win_y, &mask)) {
                    pointer_x = root_x;
                    pointer_y = root_y;
                }
                if (cursor_changed_ && has_fixes_) {
                    refresh_cursor();
                    changed = changed || area_.intersects(cursor_rect(pointer_x, pointer_y));
                    cursor_changed_ = false;
                }
                if (pointer_x != last_pointer_x || pointer_y != last_pointer_y) {
                    changed = changed || area_.intersects(cursor_rect(pointer_x, pointer_y)) ||
                              area_.intersects(cursor_rect(last_pointer_x, last_pointer_y));
                }
            }
            if (connection_->lost()) break;
            if (!changed) continue;

            auto buffer = free_buffer();
            if (!buffer) continue;  // every buffer is still held downstream: drop this frame
            PixelBuffer& target = scaled_ ? *scratch_ : *buffer;
            const auto captured_at = std::chrono::steady_clock::now();
            if (!grab_into(target)) {
                if (connection_->lost()) break;
                continue;
            }
            first = false;
            // Frames stay at least one interval apart, however the ticks fell.
            next_tick = std::max(next_tick, captured_at + interval);
            last_pointer_x = pointer_x;
            last_pointer_y = pointer_y;
            if (configuration_.shows_cursor && !cursor_pixels_.empty()) composite_cursor(target.data(), pointer_x, pointer_y);
            auto frame = std::make_shared<PooledFrame>();
            frame->width = configuration_.width;
            frame->height = configuration_.height;
            frame->stride = configuration_.width * 4;
            frame->captured_at = captured_at;
            frame->own_windows = own_windows_;
            if (scaled_) {
                const media::BgraView source{scratch_->data(), static_cast<int>(area_.width),
                                             static_cast<int>(area_.height), static_cast<int>(area_.width * 4)};
                if (!media::scale_bgra(source, buffer->data(), frame->width, frame->height, frame->stride)) continue;
            }
            frame->pixels = buffer->data();
            frame->buffer = std::move(buffer);
            if (callbacks_.on_frame) callbacks_.on_frame(std::move(frame));
        }
        if (stopping_.load() || !callbacks_.on_stopped) return;
        if (connection_->lost()) {
            callbacks_.on_stopped("The connection to the X display was lost.");
        } else if (monitor_gone) {
            callbacks_.on_stopped("The display is no longer connected.");
        }
    }

    void release_x_resources() {
        if (connection_->lost()) return;
        Display* display = connection_->display();
        if (damage_) XDamageDestroy(display, damage_);
        if (damage_parts_) XFixesDestroyRegion(display, damage_parts_);
        if (own_region_) XFixesDestroyRegion(display, own_region_);
        for (auto& segment : attached_) XShmDetach(display, &segment);
        XSync(display, False);
    }

    std::unique_ptr<X11Connection> connection_;
    Monitor monitor_;
    PixelRect area_;
    StreamConfiguration configuration_;
    StreamCallbacks callbacks_;

    Visual* visual_ = nullptr;
    int depth_ = 0;
    bool scaled_ = false;
    std::shared_ptr<PixelBuffer> scratch_;
    std::vector<std::shared_ptr<PixelBuffer>> pool_;
    // Segments the server has attached; detached when the stream ends (frames may keep the memory).
    std::vector<XShmSegmentInfo> attached_;

    bool has_damage_ = false;
    int damage_event_ = 0;
    Damage damage_ = 0;
    XserverRegion damage_parts_ = 0;
    // This program's windows: on the root (as a region, to take out of the damage) and in frame pixels.
    std::vector<PixelArea> own_windows_root_;
    std::vector<PixelArea> own_windows_;
    XserverRegion own_region_ = 0;
    bool has_fixes_ = false;
    int fixes_event_ = 0;
    bool cursor_changed_ = false;
    long cursor_width_ = 0, cursor_height_ = 0, cursor_hot_x_ = 0, cursor_hot_y_ = 0;
    std::vector<std::uint32_t> cursor_pixels_;

    std::atomic<bool> stopping_{false};
    std::mutex end_mutex_;
    bool running_ = false;                           // guarded by end_mutex_
    bool ended_ = false;                             // guarded by end_mutex_
    std::vector<std::function<void()>> on_end_;      // guarded by end_mutex_
};

class X11CaptureStream final : public CaptureStream {
public:
    explicit X11CaptureStream(std::shared_ptr<X11Grab> grab) : grab_(std::move(grab)) {}
    // Never waits for the grab thread: a hung server must not hold whoever drops the stream.
    ~X11CaptureStream() override { grab_->request_stop(nullptr); }

    void start(std::function<void(Result<void>)> done) override { done(grab_->begin()); }
    void stop(std::function<void()> done) override { grab_->request_stop(std::move(done)); }

private:
    std::shared_ptr<X11Grab> grab_;
};

}  // namespace

X11ScreenSource::X11ScreenSource(std::string display_name)
    : display_name_(std::move(display_name)), wayland_session_(is_wayland_session()) {}

std::optional<std::string> X11ScreenSource::recording_refusal() {
    if (!wayland_session_) return std::nullopt;
    return std::string(kWaylandRefusal);
}

X11ScreenSource::~X11ScreenSource() = default;

Result<X11Connection*> X11ScreenSource::query_connection() {
    if (query_ && query_->lost()) query_.reset();
    if (!query_) {
        auto opened = X11Connection::open(display_name_);
        if (!opened) return std::move(opened).take_error();
        query_ = std::move(*opened);
    }
    return query_.get();
}

void X11ScreenSource::shareable_content(std::function<void(Result<ShareableContent>)> done) {
    Result<ShareableContent> answer = make_error("no content");
    {
        std::lock_guard lock(mutex_);
        auto connection = query_connection();
        if (!connection) {
            answer = std::move(connection).take_error();
        } else {
            ShareableContent content;
            content.monitors = list_monitors((*connection)->display());
            if ((*connection)->lost()) {
                answer = make_error("the connection to the X display was lost");
            } else {
                answer = std::move(content);
            }
        }
    }
    done(std::move(answer));
}

std::optional<Point> X11ScreenSource::pointer_location() {
    std::lock_guard lock(mutex_);
    auto connection = query_connection();
    if (!connection) return std::nullopt;
    Display* display = (*connection)->display();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
        return std::nullopt;
    }
    return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
}

Result<std::unique_ptr<CaptureStream>> X11ScreenSource::make_stream(const StreamConfiguration& configuration,
                                                                    StreamCallbacks callbacks) {
    if (configuration.width < 1 || configuration.height < 1) return make_error("The capture size is not usable.");
    auto connection = X11Connection::open(display_name_);
    if (!connection) return std::move(connection).take_error();
    const auto monitors = list_monitors((*connection)->display());
    const auto it = std::find_if(monitors.begin(), monitors.end(),
                                 [&](const Monitor& m) { return m.id == configuration.monitor_id; });
    if (it == monitors.end()) return make_error("The display is no longer connected.");
    auto grab = std::make_shared<X11Grab>(std::move(*connection), *it, configuration, std::move(callbacks));
    if (auto prepared = grab->prepare(); !prepared) return std::move(prepared).take_error();
    return std::unique_ptr<CaptureStream>(std::make_unique<X11CaptureStream>(std::move(grab)));
}

}  // namespace zolvik::platform::linux_x11
