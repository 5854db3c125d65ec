#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace zolvik::platform {

//! One object this program offers on a D-Bus connection, with one interface. GDBus calls it on the
//! thread that exported it.
class DbusObject {
public:
    DbusObject() = default;
    DbusObject(const DbusObject&) = delete;
    DbusObject& operator=(const DbusObject&) = delete;
    virtual ~DbusObject();

    //! Exports the interface described by `xml` (introspection data) at `path`; the reason when it fails.
    bool export_on(GDBusConnection* bus, const char* path, const char* xml, std::string* error);
    GDBusConnection* bus() const { return bus_; }

    //! Answers `invocation`, always.
    virtual void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) = 0;
    //! A new value, or nothing for an unknown property.
    virtual GVariant* property(const char* name) = 0;

private:
    GDBusConnection* bus_ = nullptr;
    unsigned registration_ = 0;
};

}  // namespace zolvik::platform
