#include "status_notifier_watcher.h"

#include <gio/gio.h>

#include <future>
#include <memory>

namespace zolvik::test {
namespace {

constexpr const char* kWatcher = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may give its object path instead of a name; the sender is the name then.
        static_cast<StatusNotifierWatcher*>(self)->registered(service[0] == '/' ? sender : service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer self) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(watcher->host_registered());
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::vector<const char*> names;
    auto items = watcher->items();
    for (const auto& item : items) names.push_back(item.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
}

const GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

}  // namespace

std::unique_ptr<StatusNotifierWatcher> StatusNotifierWatcher::start(const std::string& address, bool host_registered) {
    std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher());
    watcher->host_registered_ = host_registered;
    std::promise<bool> ready;
    auto started = ready.get_future();
    auto* self = watcher.get();
    // The bus's callbacks run in this thread's own loop, so the test's thread may wait on the program.
    watcher->thread_ = std::thread([self, address, ready = std::move(ready)]() mutable {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        self->loop_ = g_main_loop_new(context, FALSE);
        self->bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool ok = false;
        if (self->bus_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcher, nullptr);
            ok = g_dbus_connection_register_object(self->bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                                   self, nullptr, nullptr) != 0;
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            ok = ok && reply == 1;
        }
        ready.set_value(ok);
        if (ok) g_main_loop_run(self->loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    if (!started.get()) return nullptr;
    return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (loop_) g_main_loop_unref(loop_);
}

void StatusNotifierWatcher::registered(const std::string& service) {
    std::lock_guard lock(mutex_);
    items_.push_back(service);
}

std::vector<std::string> StatusNotifierWatcher::items() {
    std::lock_guard lock(mutex_);
    return items_;
}

GVariant* StatusNotifierWatcher::call(const std::string& service, const char* path, const char* interface,
                                      const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

GVariant* StatusNotifierWatcher::item_property(const std::string& service, const char* name) {
    GVariant* answer = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!answer) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return value;
}

}  // namespace zolvik::test
