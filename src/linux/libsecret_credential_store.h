#pragma once

#include "platform/credential_store.h"

namespace zolvik::platform {

//! The desktop keyring through the Secret Service (GNOME Keyring, KWallet): one password item per
//! service and account, in the default collection.
class LibsecretCredentialStore : public CredentialStore {
public:
    Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override;
    Result<void> set_password(std::string_view service, std::string_view account, std::string_view password) override;
    //! Deleting an entry that does not exist is not an error.
    Result<void> delete_password(std::string_view service, std::string_view account) override;
};

}  // namespace zolvik::platform
