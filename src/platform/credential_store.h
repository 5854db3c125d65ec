#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zolvik::platform {

//! The desktop's secret store, one password per service and account.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    //! Nothing when there is no entry; an error when the store cannot be read.
    virtual Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) = 0;
    virtual Result<void> set_password(std::string_view service, std::string_view account, std::string_view password) = 0;
    virtual Result<void> delete_password(std::string_view service, std::string_view account) = 0;
};

}  // namespace zolvik::platform
