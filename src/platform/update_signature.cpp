/*
 * Reads, writes and checks the text forms of update signing keys and release signatures. Each form
 * is base64 wrapping a few newline-separated lines: `split_lines` breaks them apart and
 * `parse_key_id` reads the 16-hex-digit id from the comment line. Verification reads the signature
 * text and matches its key id and stated version against the expected ones. It then rebuilds the
 * message from `signed_update_message` and checks the 64-byte signature against it with OpenSSL's
 * Ed25519. The format functions build the same layouts that the readers accept.
 */
#include "platform/update_signature.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

namespace zolvik::platform {
namespace {

constexpr std::string_view kAlgorithm = "Ed";

// Empty text gives no lines, and a trailing newline adds none: "a\nb\n" gives two lines. "a\n\nb"
// gives three, the middle one empty.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Each byte becomes two lowercase digits, high nibble first, so 0x3c gives "3c".
std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xf]);
    }
    return out;
}

// Accepts either letter case; each pair of digits fills one byte, the first digit ending in the
// high nibble. So "0a" gives 0x0a. Any length other than 16 gives nothing.
std::optional<UpdateKeyId> parse_key_id(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    UpdateKeyId id{};
    for (std::size_t i = 0; i < 16; ++i) {
        char c = text[i];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (value < 0) return std::nullopt;
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | value);
    }
    return id;
}

}  // namespace

// Empty text decodes to an empty string before the length check, so the multiple-of-four rule
// applies only to non-empty text.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.empty()) return std::string();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t fill = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // An '=' counts as fill only among the last two characters. A plain character after fill,
        // or an '=' earlier, is refused.
        if (c == '=' && i + 2 >= text.size()) {
            ++fill;
            continue;
        }
        if (!plain || fill > 0) return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // `EVP_DecodeBlock` counts fill as zero bytes in its length, so they are cut here. "QQ=="
    // writes 3 bytes and keeps 1.
    out.resize(static_cast<std::size_t>(written) - fill);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that `EVP_EncodeBlock`
    // appends. One byte reserves 5 characters, writes 4, and the resize drops the NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string key_id_hex(const UpdateKeyId& id) { return hex(id.data(), id.size()); }

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return make_error("the update key is not base64");
    auto lines = split_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kPublicKeyComment))
        return make_error("the update key is not a key text");
    auto named = parse_key_id(lines[0].substr(kPublicKeyComment.size()));
    auto raw = decode_base64(lines[1]);
    // The raw key must be exactly the "Ed" prefix, the 8-byte id and the 32-byte key (42 bytes),
    // and the comment's id must parse.
    if (!named || !raw || raw->size() != kAlgorithm.size() + 8 + 32 || !raw->starts_with(kAlgorithm))
        return make_error("the update key is not an Ed25519 key");
    UpdatePublicKey key;
    std::copy_n(raw->data() + kAlgorithm.size(), 8, key.id.begin());
    std::copy_n(raw->data() + kAlgorithm.size() + 8, 32, key.key.begin());
    // The id written in the comment must equal the id embedded in the raw bytes.
    if (key.id != *named) return make_error("the update key's comment names another key");
    return key;
}

std::string format_update_public_key(const UpdatePublicKey& key) {
    std::string raw(kAlgorithm);
    raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    return encode_base64(std::string(kPublicKeyComment) + key_id_hex(key.id) + "\n" + encode_base64(raw));
}

std::string signed_update_message(const UpdateKeyId& id, const std::optional<std::string>& version,
                                  std::string_view package) {
    std::array<unsigned char, SHA512_DIGEST_LENGTH> digest{};
    SHA512(reinterpret_cast<const unsigned char*>(package.data()), package.size(), digest.data());
    std::string message = "zolvik update\nkey id " + key_id_hex(id) + "\n";
    // The version line appears only when a version is given, so signing with and without one
    // covers different messages.
    if (version) message += "version " + *version + "\n";
    message += "sha512 " + hex(digest.data(), digest.size()) + "\n";
    return message;
}

std::string format_update_signature(const UpdateKeyId& id, const std::optional<std::string>& version,
                                    const std::array<std::uint8_t, 64>& signature) {
    std::string text = std::string(kSignatureComment) + key_id_hex(id) + "\n";
    if (version) text += "version " + *version + "\n";
    text += encode_base64(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    return encode_base64(text);
}

Result<void> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_text,
                                     std::string_view package, std::string_view version, bool require_version) {
    auto text = decode_base64(signature_text);
    if (!text) return make_error("the signature is not base64");
    auto lines = split_lines(*text);
    // Two lines hold a comment and a signature; three lines hold a version line between them. A
    // trailing newline adds no line.
    if (lines.size() < 2 || lines.size() > 3 || !lines[0].starts_with(kSignatureComment))
        return make_error("the signature is not a signature text");
    auto id = parse_key_id(lines[0].substr(kSignatureComment.size()));
    if (!id) return make_error("the signature names no key");
    if (*id != key.id) return make_error("the package is signed by another key (" + key_id_hex(*id) + ")");

    std::optional<std::string> stated;
    if (lines.size() == 3) {
        if (!lines[1].starts_with("version ")) return make_error("the signature is not a signature text");
        stated = std::string(lines[1].substr(8));
    }
    // A stated version is compared exactly as text; "1.2" and "1.2.0" differ.
    if (!stated && require_version) return make_error("the signature does not state the version it was made for");
    if (stated && *stated != version)
        return make_error("the signature was made for version " + *stated + ", not " + std::string(version));

    // The last line is the signature in both the two-line and three-line layouts.
    auto signature = decode_base64(lines.back());
    if (!signature || signature->size() != 64) return make_error("the signature is not an Ed25519 signature");

    // Ed25519 takes no separate digest, so the digest argument is null and `EVP_DigestVerify`
    // checks the whole message in one call.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!public_key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        return make_error("the signature cannot be checked");
    // The message is rebuilt from the signature's own id and stated version. Both were checked
    // above to equal the expected ones, so a signature made over any other id or version does not
    // match.
    auto message = signed_update_message(*id, stated, package);
    int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                   signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size());
    if (verdict != 1) return make_error("the signature does not match the package");
    return ok();
}

}  // namespace zolvik::platform
