/*
 * Keeps passwords in an in-memory map keyed by service and account, and answers every call with an
 * error while fails is set.
 */
#include "support/fake_platform/fake_services.h"

namespace zolvik::testing {

Result<std::optional<std::string>> FakeCredentialStore::get_password(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex);
    if (fails) return make_error("the credential store is locked");
    auto it = entries.find({std::string(service), std::string(account)});
    // A missing entry is a success with no value, unlike the error a locked store answers.
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

Result<void> FakeCredentialStore::set_password(std::string_view service, std::string_view account,
                                               std::string_view password) {
    std::lock_guard lock(mutex);
    if (fails) return make_error("the credential store is locked");
    // Setting a pair that already exists overwrites its password.
    entries[{std::string(service), std::string(account)}] = std::string(password);
    return ok();
}

Result<void> FakeCredentialStore::delete_password(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex);
    if (fails) return make_error("the credential store is locked");
    // Deleting a pair that is not there still succeeds.
    entries.erase({std::string(service), std::string(account)});
    return ok();
}

}  // namespace zolvik::testing
