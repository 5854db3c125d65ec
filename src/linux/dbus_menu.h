#pragma once

#include <functional>
#include <string>

#include "linux/dbus_object.h"

namespace zolvik::platform {

//! The tray's one-item menu exported as a com.canonical.dbusmenu object, which is how most
//! StatusNotifierItem hosts draw an item's context menu themselves.
class DbusMenu : public DbusObject {
public:
    //! Exports the menu at `path`; `chosen` runs (on the main thread) when the host reports the item
    //! clicked. False when the object cannot be exported.
    bool export_menu(GDBusConnection* bus, const char* path, std::string label, std::function<void()> chosen);

    void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) override;
    GVariant* property(const char* name) override;

private:
    GVariant* item_properties(int id);
    GVariant* layout(int parent);
    void event(int id, const char* kind);

    std::string label_;
    std::function<void()> chosen_;
};

}  // namespace zolvik::platform
