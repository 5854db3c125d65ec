/*
 * Checks relay_audio_wav, which turns captured relay frames into a 16 kHz mono 16-bit PCM WAV with
 * a 44-byte header. The helpers build frames in the wire layout and read little-endian header
 * fields and samples back from the result. Only audio frames add samples, each placed by its
 * millisecond offset.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_server/relay_audio_wav.h"

namespace zolvik::test {
namespace {

// Builds a frame as "ZLVK", then a kind byte (2 for audio by default, 1 for a picture in the test
// below), then a 4-byte little-endian offset in milliseconds, then each sample as two
// little-endian bytes.
std::string frame(std::uint32_t ms, std::vector<std::int16_t> samples, char kind = 2) {
    std::string out = "ZLVK";
    out += kind;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((ms >> (8 * i)) & 0xff);
    for (auto s : samples) {
        out += static_cast<char>(static_cast<std::uint16_t>(s) & 0xff);
        out += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    return out;
}

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::int16_t sample(const std::string& wav, std::size_t index) {
    return static_cast<std::int16_t>(le(wav, 44 + 2 * index, 2));
}

TEST(RelayAudioWav, PlacesEachFrameAtItsOffsetInA16kMonoFile) {
    // Three samples at 0 ms, a reconnection's hole, then two samples at 1 ms (sample 16); the live
    // picture and the cut frame are no audio.
    const auto wav = relay_audio_wav({frame(0, {100, -200, 300}), frame(0, {}, 1) + "jpeg", "ZLV",
                                      frame(1, {-32768, 32767})});
    // Worked example: at 16 samples per millisecond, the frame at 1 ms starts at sample 16. Its
    // two samples end the data at 18 samples, which is 36 bytes after the header. Samples 3 to 15
    // are zero fill. The short "ZLV" piece adds nothing.
    ASSERT_EQ(wav.size(), 44u + 18 * 2);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // RIFF stores the file size minus its first 8 bytes.
    EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(wav, 20, 2), 1u);       // PCM
    EXPECT_EQ(le(wav, 22, 2), 1u);       // mono
    EXPECT_EQ(le(wav, 24, 4), 16000u);   // samples per second
    EXPECT_EQ(le(wav, 28, 4), 32000u);   // bytes per second
    EXPECT_EQ(le(wav, 34, 2), 16u);      // bits
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le(wav, 40, 4), 36u);
    const std::vector<std::int16_t> expected = {100, -200, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -32768, 32767};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sample(wav, i), expected[i]) << "sample " << i;
}

// With no frames, the output is just the header: the data size is 0 and the RIFF size is 36.
TEST(RelayAudioWav, NoAudioIsAnEmptyButValidFile) {
    const auto wav = relay_audio_wav({});
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le(wav, 40, 4), 0u);
    EXPECT_EQ(le(wav, 4, 4), 36u);
}

}  // namespace
}  // namespace zolvik::test
