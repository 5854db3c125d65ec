/*
 * Fakes for the credential store, the permission checks and the host facts, each answering from
 * public fields a test sets and, where asked, counting the requests it gets. Only the credential
 * store guards its state with a mutex; the permission fake makes the screen flag and the check
 * count atomic because the program's watchers read them from other threads.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.h"
#include "platform/host_info.h"
#include "platform/permissions.h"

namespace zolvik::testing {

class FakeCredentialStore : public platform::CredentialStore {
public:
    Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override;
    Result<void> set_password(std::string_view service, std::string_view account, std::string_view password) override;
    Result<void> delete_password(std::string_view service, std::string_view account) override;

    std::mutex mutex;
    // Keyed by the (service, account) pair, so a lookup must match both parts exactly.
    std::map<std::pair<std::string, std::string>, std::string> entries;
    bool fails = false;
};

class FakePermissions : public platform::Permissions {
public:
    bool screen_capture_preflight() override {
        ++screen_checks;
        return screen_allowed;
    }
    // A request is counted apart from a preflight but answers the same flag, so it grants nothing
    // the test has not already allowed.
    bool request_screen_capture() override {
        ++screen_requests;
        return screen_allowed;
    }
    platform::MicAuthorization mic_authorization() override { return mic; }
    void request_mic(std::function<void(bool)> done) override {
        ++mic_requests;
        // Answers at once on the calling thread and grants only when mic is Authorized; the
        // request never changes mic.
        done(mic == platform::MicAuthorization::Authorized);
    }
    void open_privacy_settings(std::string_view pane) override { opened_panes.emplace_back(pane); }

    //! Read by the program's watchers on their own threads while a test changes it.
    std::atomic<bool> screen_allowed{true};
    //! How many times the program looked whether screen access is there.
    std::atomic<int> screen_checks{0};
    platform::MicAuthorization mic = platform::MicAuthorization::Authorized;
    int screen_requests = 0;
    int mic_requests = 0;
    std::vector<std::string> opened_panes;
};

class FakeHostInfo : public platform::HostInfo {
public:
    std::optional<std::string> computer_name() override { return name; }
    std::optional<std::filesystem::path> config_home() override { return config; }
    std::optional<std::filesystem::path> data_home() override { return data; }

    // config and data start empty, so those lookups answer nothing until a test sets them.
    std::optional<std::string> name = "Test Computer";
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> data;
};

}  // namespace zolvik::testing
