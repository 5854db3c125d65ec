/*
 * Reads, stores and clears passwords in the desktop keyring through libsecret's synchronous
 * password calls. Each item is keyed by a schema with two string attributes, service and account.
 * Every call blocks the calling thread until the Secret Service answers, and a GError becomes an
 * error result carrying its message. The string_view arguments are first copied into std::string,
 * because the C calls need null-terminated text.
 */
#include "linux/libsecret_credential_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace zolvik::platform {

namespace {

const SecretSchema* schema() {
    // This static local is built once, on the first call. The entry with a null name ends the
    // attribute list.
    static const SecretSchema value = {
        "io.zolvik.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Takes the error and answers its message.
std::string take_message(GError* error) {
    // Falls back to a fixed text when the service gives no error or no message.
    std::string message = error && error->message ? error->message : "the secret service failed";
    if (error) g_error_free(error);
    return message;
}

}  // namespace

Result<std::optional<std::string>> LibsecretCredentialStore::get_password(std::string_view service,
                                                                          std::string_view account) {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* password =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The error is checked first, because the lookup also answers null when it fails.
    if (error) return make_error(take_message(error));
    // Null without an error means no item matches. That is an empty optional, not an error.
    if (!password) return std::optional<std::string>();
    std::optional<std::string> value(password);
    // The value has already been copied into the optional, so the libsecret buffer can be freed
    // now.
    secret_password_free(password);
    return value;
}

Result<void> LibsecretCredentialStore::set_password(std::string_view service, std::string_view account,
                                                    std::string_view password) {
    const std::string s(service), a(account), p(password);
    // With service "mail" and account "ana", the label is "mail (ana)". The label is the item's
    // visible name in keyring tools.
    const std::string label = fmt::format("{} ({})", s, a);
    GError* error = nullptr;
    // If an item with the same service and account already exists in the collection, libsecret
    // updates it instead of adding a second one.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr, &error, "service",
                               s.c_str(), "account", a.c_str(), nullptr);
    if (error) return make_error(take_message(error));
    return ok();
}

Result<void> LibsecretCredentialStore::delete_password(std::string_view service, std::string_view account) {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The boolean result, which says whether anything was removed, is ignored. A missing entry
    // therefore counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return make_error(take_message(error));
    return ok();
}

}  // namespace zolvik::platform
