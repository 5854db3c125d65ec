/*
 * Builds WAV bytes from the relay's frames in two steps. Samples are first laid into one buffer at
 * each frame's offset, then a 44-byte RIFF header for 16-bit mono PCM is written with the buffer
 * after it.
 */
#include "support/test_server/relay_audio_wav.h"

#include <cstdint>

namespace zolvik::test {

namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kHeader = 9;

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string relay_audio_wav(const std::vector<std::string>& frames) {
    // Samples stay little-endian 16-bit bytes from the frame to the file.
    std::string samples;
    for (const auto& frame : frames) {
        // Frame layout: "ZLVK" (4 bytes), kind (1), offset (4), then samples, which makes the
        // 9-byte header.
        if (frame.size() < kHeader || frame.compare(0, 4, "ZLVK") != 0 || frame[4] != 2) continue;
        std::uint64_t ms = 0;
        for (int i = 0; i < 4; ++i) ms |= std::uint64_t(static_cast<unsigned char>(frame[5 + i])) << (8 * i);
        // Example: an offset of 1500 ms is 24000 samples, which starts at byte 48000.
        const std::size_t at = static_cast<std::size_t>(ms * kSampleRate / 1000) * 2;
        // An odd trailing byte is dropped, so only whole samples are copied.
        const std::size_t length = (frame.size() - kHeader) / 2 * 2;
        // Growing the buffer fills it with zero bytes, which is silence for any gap before this
        // frame.
        if (samples.size() < at + length) samples.resize(at + length, '\0');
        samples.replace(at, length, frame, kHeader, length);
    }
    std::string out;
    out.reserve(44 + samples.size());
    out += "RIFF";
    put_le(out, static_cast<std::uint32_t>(36 + samples.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, kSampleRate, 4);
    // Byte rate is 16000 samples times 2 bytes; the block align below is also 2 bytes, one 16-bit
    // mono sample.
    put_le(out, kSampleRate * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(samples.size()), 4);
    out += samples;
    return out;
}

}  // namespace zolvik::test
