#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "linux/desktop_tray.h"
#include "linux/tray_icon_folder.h"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace zolvik::platform {

//! The tray icon on an XEmbed system tray (GtkStatusIcon): it reports left and right clicks and its
//! own rectangle. A template image is drawn as the symbolic icon of `symbolic` in the colour the tray
//! gives its icons (the panel's text colour).
//! The image may be changed from any thread (the phase changes on the runtime's threads); GTK only
//! ever sees the change on the main thread.
class GtkTray : public DesktopTray, public std::enable_shared_from_this<GtkTray> {
public:
    static Result<std::shared_ptr<GtkTray>> create(const TrayOptions& options,
                                                   std::function<void(const TrayEvent&)> handler,
                                                   std::optional<TrayIconFolder> symbolic);
    ~GtkTray() override;

    std::string id() const override { return options_.id; }
    Result<void> set_image_png(const std::vector<std::uint8_t>& png) override;
    Result<void> set_template(bool is_template) override;
    std::optional<ShellRect> rect() override;
    //! Embedded by an XEmbed system tray.
    bool shown() override;

    // Signal trampolines.
    bool button(int button, bool pressed, bool double_click);
    void menu_item_chosen();

private:
    explicit GtkTray(TrayOptions options) : options_(std::move(options)) {}
    //! Applies the image now on the main thread, else queues it there.
    Result<void> apply_on_main();
    Result<void> apply_image();

    TrayOptions options_;
    std::function<void(const TrayEvent&)> handler_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::thread::id main_thread_;
    std::mutex image_mutex_;  // guards png_ and template_
    std::vector<std::uint8_t> png_;
    bool template_ = false;
    std::optional<TrayIconFolder> symbolic_;
};

}  // namespace zolvik::platform
