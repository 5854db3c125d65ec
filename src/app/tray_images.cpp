#include "app/tray_images.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zolvik {
namespace {

constexpr int kSide = 36;

struct Rgba {
    std::uint8_t r, g, b, a;
};

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& body) {
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(type.begin(), type.end());
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_u32(out, crc32(typed.data(), typed.size()));
}

// A PNG with one stored (uncompressed) deflate block: the image is small, and this needs no zlib.
std::vector<std::uint8_t> encode_png(const std::vector<Rgba>& pixels) {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < kSide; ++y) {
        raw.push_back(0);
        for (int x = 0; x < kSide; ++x) {
            const auto& p = pixels[y * kSide + x];
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    std::vector<std::uint8_t> zlib = {0x78, 0x01, 0x01};
    auto length = static_cast<std::uint16_t>(raw.size());
    zlib.insert(zlib.end(), {static_cast<std::uint8_t>(length & 0xff), static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(~length & 0xff), static_cast<std::uint8_t>((~length >> 8) & 0xff)});
    zlib.insert(zlib.end(), raw.begin(), raw.end());
    std::uint32_t a = 1, b = 0;
    for (auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(zlib, (b << 16) | a);

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_u32(header, kSide);
    put_u32(header, kSide);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", zlib);
    put_chunk(out, "IEND", {});
    return out;
}

// Four rounded corner brackets (a viewfinder) framing a filled disc, with soft edges.
std::vector<Rgba> draw(Rgba brackets, Rgba disc) {
    std::vector<Rgba> pixels(kSide * kSide, Rgba{0, 0, 0, 0});
    const double centre = kSide / 2.0;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double to_centre = std::hypot(px - centre, py - centre);
            double disc_cover = std::clamp(7.0 - to_centre + 0.5, 0.0, 1.0);
            // Corner brackets: an arc of radius 8 around each corner's inner point, limited to its quadrant.
            double bracket_cover = 0;
            for (double cx : {10.0, 26.0})
                for (double cy : {10.0, 26.0}) {
                    bool outward_x = (cx < centre) ? px <= cx : px >= cx;
                    bool outward_y = (cy < centre) ? py <= cy : py >= cy;
                    double r = std::hypot(px - cx, py - cy);
                    double cover = 0;
                    if (outward_x && outward_y) {
                        cover = std::clamp(1.5 - std::abs(r - 6.5) + 0.5, 0.0, 1.0);
                    } else if (outward_x && std::abs(py - cy) < 4) {
                        cover = std::clamp(1.5 - std::abs(std::abs(px - cx) - 6.5) + 0.5, 0.0, 1.0);
                    } else if (outward_y && std::abs(px - cx) < 4) {
                        cover = std::clamp(1.5 - std::abs(std::abs(py - cy) - 6.5) + 0.5, 0.0, 1.0);
                    }
                    bracket_cover = std::max(bracket_cover, cover);
                }
            auto& out = pixels[y * kSide + x];
            if (disc_cover > 0) {
                out = disc;
                out.a = static_cast<std::uint8_t>(disc.a * disc_cover);
            } else if (bracket_cover > 0) {
                out = brackets;
                out.a = static_cast<std::uint8_t>(brackets.a * bracket_cover);
            }
        }
    }
    return pixels;
}

// The drawing above in the 36-unit square: each bracket a quarter ring from radius 5 to 8 around its
// corner point with straight ends reaching 4 units inward, and the disc. Filled shapes only, no strokes:
// panels recolour fills. The style block is the convention Qt-based panels repaint; GTK-based ones
// repaint every fill of a file whose name ends in "-symbolic.svg".
constexpr const char* kSymbolicSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">
  <style id="current-color-scheme" type="text/css">.ColorScheme-Text { color:#bebebe; }</style>
  <g class="ColorScheme-Text" fill="currentColor" style="fill:currentColor">
    <path d="M2 14V10A8 8 0 0 1 10 2H14V5H10A5 5 0 0 0 5 10V14Z"/>
    <path d="M2 14V10A8 8 0 0 1 10 2H14V5H10A5 5 0 0 0 5 10V14Z" transform="matrix(-1 0 0 1 36 0)"/>
    <path d="M2 14V10A8 8 0 0 1 10 2H14V5H10A5 5 0 0 0 5 10V14Z" transform="matrix(1 0 0 -1 0 36)"/>
    <path d="M2 14V10A8 8 0 0 1 10 2H14V5H10A5 5 0 0 0 5 10V14Z" transform="matrix(-1 0 0 -1 36 36)"/>
    <circle cx="18" cy="18" r="7"/>
  </g>
</svg>
)svg";

}  // namespace

const std::string& tray_symbolic_svg() {
    static const std::string svg = kSymbolicSvg;
    return svg;
}

const std::vector<std::uint8_t>& tray_image_png(bool busy) {
    static const std::vector<std::uint8_t> idle = encode_png(draw({0, 0, 0, 255}, {0, 0, 0, 255}));
    static const std::vector<std::uint8_t> recording = encode_png(draw({0x8E, 0x8E, 0x93, 255}, {0xF6, 0x53, 0x44, 255}));
    return busy ? recording : idle;
}

}  // namespace zolvik
