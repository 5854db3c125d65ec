/*
 * Serves a fixed two-entry com.canonical.dbusmenu tree: a root (id 0) with one child (id 1) that
 * carries the label given to export_menu. call dispatches each method by name and builds its
 * answers from layout and item_properties. Click events go through event to the stored callback.
 * The tree never changes, so every layout goes out with the same revision and AboutToShow never
 * asks for a refresh.
 */
#include "linux/dbus_menu.h"

#include <gio/gio.h>

#include <string_view>
#include <utility>
#include <vector>

namespace zolvik::platform {
namespace {

// These are the only ids the host can address; any other id gets an error or is skipped.
constexpr int kRootId = 0;
constexpr int kItemId = 1;
// The layout is fixed, so one revision number serves every GetLayout reply.
constexpr guint32 kRevision = 1;

// Introspection data for export_on; the methods named here are the ones call dispatches.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

}  // namespace

bool DbusMenu::export_menu(GDBusConnection* bus, const char* path, std::string label, std::function<void()> chosen) {
    // Stored before the export, so the first call the bus delivers already sees the label and the
    // callback.
    label_ = std::move(label);
    chosen_ = std::move(chosen);
    return export_on(bus, path, kMenuXml, nullptr);
}

// Returns a floating a{sv}. The root only tells the host to show its children as a submenu; any
// other id gets the item's label, enabled and visible. Callers either embed the value in a larger
// one, which takes it, or sink it themselves.
GVariant* DbusMenu::item_properties(int id) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == kRootId) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label_.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// The whole menu is the root with the one item under it; asked for the item, the item alone.
GVariant* DbusMenu::layout(int parent) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth is not consulted. Asked for the item, the reply is the item with an empty child list;
    // otherwise it is the root with the item nested as its one variant child.
    if (parent == kItemId) {
        return g_variant_new("(i@a{sv}@av)", kItemId, item_properties(kItemId),
                             g_variant_builder_end(&children));
    }
    // The item needs its own empty child list, because children is still open collecting the
    // root's children.
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&children, "v",
                          g_variant_new("(i@a{sv}@av)", kItemId, item_properties(kItemId),
                                        g_variant_builder_end(&none)));
    return g_variant_new("(i@a{sv}@av)", kRootId, item_properties(kRootId),
                         g_variant_builder_end(&children));
}

// Only a "clicked" on the item runs the callback. Other kinds, the root and a missing callback are
// ignored.
void DbusMenu::event(int id, const char* kind) {
    if (id == kItemId && g_strcmp0(kind, "clicked") == 0 && chosen_) chosen_();
}

void DbusMenu::call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = 0;
        // The requested property names are read and dropped; every property is sent.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
        // Ids other than the two entries get InvalidArgs rather than an empty layout.
        if (parent != kRootId && parent != kItemId) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                                  parent);
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", kRevision,
                                                            layout(parent)));
    } else if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai@as)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            // Unknown ids are left out without an error: asking for 0, 1 and 7 yields two entries.
            if (id == kRootId || id == kItemId)
                g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(id));
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        // The whole property list is built only to look up one value. ref_sink then unref disposes
        // of the floating list, while the looked-up value keeps its own reference.
        GVariant* props = (id == kRootId || id == kItemId) ? item_properties(id) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, property, nullptr) : nullptr;
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on item %d", property, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // "(v)" takes its own reference to value, so the one from the lookup is released here.
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* kind = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
        // The kind is copied because &s points into parameters. The reply goes out before event
        // runs the callback, so the host is not kept waiting on it.
        std::string what = kind;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        event(id, what.c_str());
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* kind = nullptr;
        std::vector<std::pair<int, std::string>> seen;
        while (g_variant_iter_next(events, "(i&svu)", &id, &kind, nullptr, nullptr)) seen.emplace_back(id, kind);
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        for (const auto& [which, what] : seen) event(which, what.c_str());
    } else if (name == "AboutToShow") {
        // The menu never changes before it is shown, so no update is needed.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        // Answers no updates needed and no id errors, whatever ids were asked about.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

// Read-only properties of the menu object itself; any other name gets null.
GVariant* DbusMenu::property(const char* name) {
    const std::string_view which = name;
    if (which == "Version") return g_variant_new_uint32(3);
    if (which == "TextDirection") return g_variant_new_string("ltr");
    if (which == "Status") return g_variant_new_string("normal");
    if (which == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

}  // namespace zolvik::platform
