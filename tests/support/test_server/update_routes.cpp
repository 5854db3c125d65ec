/*
 * Makes throwaway Ed25519 release keys for tests and serves a fake update feed from a TestServer.
 * A generated key keeps its public half as the platform's UpdatePublicKey with a random id, and
 * its private half as an OpenSSL key held in a shared_ptr, so copies of the key share one private
 * key. Signing builds the platform's signed message for a claimed id, version and package, signs
 * it and formats the result with that same claimed id. install_update_routes hands back the state
 * both routes read under its mutex, so tests can change the offered release while the server runs.
 */
#include "support/test_server/update_routes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zolvik::test {

UpdateSigningKey UpdateSigningKey::generate() {
    UpdateSigningKey made;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw std::runtime_error("cannot make an Ed25519 key");
    // The shared_ptr<void> needs its own deleter that casts back to EVP_PKEY, because a void
    // pointer alone cannot be freed.
    made.private_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    // The length starts as the buffer's size and OpenSSL writes back the real size, which must be
    // exactly 32 for an Ed25519 public key.
    std::size_t length = made.public_.key.size();
    if (EVP_PKEY_get_raw_public_key(key, made.public_.key.data(), &length) != 1 || length != 32)
        throw std::runtime_error("cannot read the public key");
    if (RAND_bytes(made.public_.id.data(), static_cast<int>(made.public_.id.size())) != 1)
        throw std::runtime_error("no random bytes");
    return made;
}

std::string UpdateSigningKey::public_key_text() const { return platform::format_update_public_key(public_); }

std::string UpdateSigningKey::sign(std::string_view package, const std::optional<std::string>& version) const {
    return sign_as(public_.id, package, version);
}

std::string UpdateSigningKey::sign_as(const platform::UpdateKeyId& claimed, std::string_view package,
                                      const std::optional<std::string>& version) const {
    auto message = platform::signed_update_message(claimed, version, package);
    // The unique_ptr frees the context on every path, including the throw below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    // Ed25519 signs the whole message in one pass, so no digest is named and the one-shot
    // EVP_DigestSign is used.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(private_.get())) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("cannot sign");
    // The claimed id goes into the signature text, so sign_as can name an id that differs from
    // this key's own.
    return platform::format_update_signature(claimed, version, signature);
}

std::shared_ptr<UpdateFeedState> install_update_routes(TestServer& server) {
    auto state = std::make_shared<UpdateFeedState>();
    auto base = server.base_url();
    server.add_route("GET", "/api/desktop/update", [state, base](const Request&) {
        std::lock_guard lock(state->mutex);
        // With nothing on offer the feed answers 204 and no body.
        if (!state->release) return Response::empty(204);
        // For version "1.2.0" the url is the server's base url followed by
        // "/downloads/zolvik-1.2.0.tar.gz", which the route below serves.
        nlohmann::json answer = {{"version", state->release->version},
                                 {"url", base + "/downloads/zolvik-" + state->release->version + ".tar.gz"},
                                 {"signature", state->release->signature}};
        return Response::json(answer.dump());
    });
    server.add_route("GET", "/downloads/{name}", [state](const Request& request) {
        std::lock_guard lock(state->mutex);
        // Only the file name of the current release matches; once a test swaps the release, the
        // old name gets 404.
        if (!state->release || request.param("name") != "zolvik-" + state->release->version + ".tar.gz")
            return Response::text("no such package", 404);
        return Response::text(state->release->package, 200, "application/gzip");
    });
    return state;
}

}  // namespace zolvik::test
