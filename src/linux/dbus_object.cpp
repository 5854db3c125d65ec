/*
 * Registers one D-Bus interface per object and forwards method calls and property reads to the
 * object's virtual call and property. It does this through one shared vtable, with the object as
 * user data. The bus reference is held only after a successful export_on, and the destructor
 * undoes nothing otherwise.
 */
#include "linux/dbus_object.h"

#include <gio/gio.h>

namespace zolvik::platform {
namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<DbusObject*>(self)->call(method, parameters, invocation);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer self) {
    return static_cast<DbusObject*>(self)->property(name);
}

// There is no set_property handler, so every property is read-only.
const GDBusInterfaceVTable kVtable{on_call, on_get, nullptr, {}};

}  // namespace

bool DbusObject::export_on(GDBusConnection* bus, const char* path, const char* xml, std::string* error) {
    GError* failure = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &failure);
    if (node) {
        // Only the first interface in the XML is registered. `this` is the user data with no free
        // function, so the object must outlive the registration, which the destructor ends.
        registration_ = g_dbus_connection_register_object(bus, path, node->interfaces[0], &kVtable, this, nullptr,
                                                          &failure);
        g_dbus_node_info_unref(node);
    }
    if (registration_ == 0) {
        if (error) *error = failure ? failure->message : "unknown";
        if (failure) g_error_free(failure);
        return false;
    }
    // The connection is referenced only after registration succeeds, so a failed export leaves the
    // destructor nothing to undo.
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    return true;
}

DbusObject::~DbusObject() {
    if (!bus_) return;
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
}

}  // namespace zolvik::platform
