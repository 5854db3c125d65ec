#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace zolvik::test {

//! A StatusNotifierWatcher on a test's session bus, as a desktop panel runs one: it takes the items that
//! register, optionally says a host shows them, and lets the test call an item as the host would.
class StatusNotifierWatcher {
public:
    //! Owns org.kde.StatusNotifierWatcher on the bus at `address`; nothing when that fails.
    static std::unique_ptr<StatusNotifierWatcher> start(const std::string& address, bool host_registered);
    ~StatusNotifierWatcher();

    //! The service names registered so far.
    std::vector<std::string> items();
    //! A property of the item at `service`, read as a host reads it; the caller unrefs it.
    GVariant* item_property(const std::string& service, const char* name);
    //! The item's icon as a host with `foreground` as its text colour draws it on `background`, `size`
    //! pixels square, each pixel 0xRRGGBB: the themed icon named by IconName, looked up in IconThemePath
    //! and recoloured to the foreground when it is symbolic; the IconPixmap closest in size otherwise.
    //! Empty when the item offers neither.
    std::vector<std::uint32_t> drawn_icon(const std::string& service, int size, std::uint32_t foreground,
                                          std::uint32_t background);
    //! Calls `method` of `interface` at `service` and `path` with `parameters`; the reply (unref it), or
    //! nothing on an error.
    GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                   GVariant* parameters);

    // D-Bus trampolines.
    void registered(const std::string& service);
    bool host_registered() const { return host_registered_; }

private:
    StatusNotifierWatcher() = default;
    bool host_registered_ = true;
    GDBusConnection* bus_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> items_;
};

}  // namespace zolvik::test
