#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update_signature.h"
#include "support/test_server/test_server.h"

namespace zolvik::test {

//! An Ed25519 release key made for one test, with the signing side the program never has.
class UpdateSigningKey {
public:
    //! A fresh key with a random id.
    static UpdateSigningKey generate();

    //! The key text the program is configured with (base64).
    std::string public_key_text() const;
    const platform::UpdateKeyId& id() const { return public_.id; }

    //! A signature text (base64) of `package`, stating `version` when given.
    std::string sign(std::string_view package, const std::optional<std::string>& version) const;
    //! As `sign`, but naming `claimed` as the signing key's id.
    std::string sign_as(const platform::UpdateKeyId& claimed, std::string_view package,
                        const std::optional<std::string>& version) const;

private:
    platform::UpdatePublicKey public_;
    std::shared_ptr<void> private_;  // EVP_PKEY
};

//! One release as the feed offers it.
struct OfferedRelease {
    std::string version;
    std::string package;
    std::string signature;
};

//! What the update routes serve. Tests change it under `mutex`.
struct UpdateFeedState {
    std::mutex mutex;
    //! The release on offer; nothing answers 204.
    std::optional<OfferedRelease> release;
};

//! Adds the update feed and the package downloads to `server`:
//! - GET /api/desktop/update answers 204 when nothing is on offer, else 200 with {"version", "url",
//!   "signature"}, the url pointing at the download below.
//! - GET /downloads/{name} answers the package's bytes.
std::shared_ptr<UpdateFeedState> install_update_routes(TestServer& server);

}  // namespace zolvik::test
