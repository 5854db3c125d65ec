#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zolvik::platform {

// Release signatures. The public key is a base64 text holding two lines: a comment naming the key's
// id ("zolvik update signing public key, key id " and 16 hex digits), then the base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature is a base64 text holding the line
// "zolvik update signature, key id " with the id, the line "version " with the version it was made
// for (optional to the format, required by the updater), and the base64 of the 64-byte Ed25519
// signature of `signed_update_message`.

inline constexpr std::string_view kPublicKeyComment = "zolvik update signing public key, key id ";
inline constexpr std::string_view kSignatureComment = "zolvik update signature, key id ";

using UpdateKeyId = std::array<std::uint8_t, 8>;

struct UpdatePublicKey {
    UpdateKeyId id{};
    std::array<std::uint8_t, 32> key{};
};

//! Reads the two-line key text from its base64 form.
Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text);

//! The key text for `key`, as base64 (152 characters).
std::string format_update_public_key(const UpdatePublicKey& key);

//! What the signature signs: the key id, the stated version when there is one, and the SHA-512 of
//! the package.
std::string signed_update_message(const UpdateKeyId& id, const std::optional<std::string>& version,
                                  std::string_view package);

//! The signature text for a signature made by `id`, as base64.
std::string format_update_signature(const UpdateKeyId& id, const std::optional<std::string>& version,
                                    const std::array<std::uint8_t, 64>& signature);

//! Checks that `signature_text` is a signature of `package` by `key` for `version`. With
//! `require_version`, a signature that states no version is refused; a stated version must always
//! equal `version`.
Result<void> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_text,
                                     std::string_view package, std::string_view version, bool require_version);

//! Strict standard base64 (RFC 4648 with "=" fill) into bytes; nothing when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

//! The 16 lowercase hex digits of a key id.
std::string key_id_hex(const UpdateKeyId& id);

}  // namespace zolvik::platform
