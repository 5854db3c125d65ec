// Build-time tool: turns the page build's output folder into a C++ source holding every file as one
// Brotli stream, with the SHA-256 policy hash of each script module.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string policy_hash(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::string string_literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PAGE_BUILD_DIR OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        auto name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "%s holds no page files\n", argv[1]);
        return 1;
    }

    std::ostringstream out;
    out << "// Generated from the page build; do not edit.\n#include \"app/embedded_assets.h\"\n\n"
           "namespace zolvik {\nnamespace {\n\n";
    std::vector<std::string> entries;
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto data = read_file(files[i]);
        auto packed = brotli(data);
        if (packed.empty() && !data.empty()) {
            std::fprintf(stderr, "cannot compress %s\n", files[i].c_str());
            return 1;
        }
        out << "const std::uint8_t asset_" << i << "[] = {";
        for (std::size_t k = 0; k < packed.size(); ++k) {
            if (k % 24 == 0) out << "\n    ";
            out << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ',';
        }
        out << "\n};\n";
        auto key = "/" + fs::relative(files[i], root).generic_string();
        entries.push_back("    {" + string_literal(key) + ", {asset_" + std::to_string(i) + ", " +
                          std::to_string(packed.size()) + "}, " + std::to_string(data.size()) + "},\n");
        if (files[i].extension() == ".js") hashes.push_back(policy_hash(data));
    }
    out << "\nconst EmbeddedAsset kAssets[] = {\n";
    for (const auto& e : entries) out << e;
    out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << string_literal(h) << ",\n";
    out << "};\n\n}  // namespace\n\n"
           "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n"
           "std::span<const std::string_view> embedded_script_hashes() { return kScriptHashes; }\n\n"
           "const EmbeddedAsset* find_embedded_asset(std::string_view path) {\n"
           "    for (const auto& asset : kAssets) {\n"
           "        if (asset.path == path) return &asset;\n"
           "    }\n"
           "    return nullptr;\n"
           "}\n\n"
           "}  // namespace zolvik\n";

    auto text = out.str();
    const fs::path target = argv[2];
    // Leave an unchanged output alone so nothing downstream rebuilds.
    if (fs::exists(target) && read_file(target) == text) return 0;
    std::ofstream(target, std::ios::binary) << text;
    return 0;
}
