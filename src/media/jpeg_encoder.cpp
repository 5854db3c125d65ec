/*
 * Compresses a tightly packed RGB buffer to JPEG bytes with TurboJPEG, using a fresh compressor
 * handle on each call and copying the library-allocated output into a vector before releasing
 * both.
 */
#include "media/jpeg_encoder.h"

#include <turbojpeg.h>

namespace zolvik::media {

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::uint16_t width, std::uint16_t height,
                                                  int quality) {
    if (!rgb || width == 0 || height == 0) return make_error("nothing to encode");
    tjhandle handle = tjInitCompress();
    if (!handle) return make_error("the JPEG encoder could not start");
    unsigned char* output = nullptr;
    unsigned long size = 0;
    // libjpeg's defaults already write a JFIF header with a 1:1 density and no unit.
    const int code = tjCompress2(handle, rgb, width, 0, height, TJPF_RGB, &output, &size, TJSAMP_420, quality, 0);
    // Holds an error until one of the two branches below assigns the real outcome.
    Result<std::vector<std::uint8_t>> result = make_error("");
    if (code != 0) {
        result = make_error(std::string("the JPEG encoder failed: ") + tjGetErrorStr2(handle));
    } else {
        result = std::vector<std::uint8_t>(output, output + size);
    }
    // Runs on both paths, so the handle and any buffer the compressor allocated are released
    // before returning.
    tjFree(output);
    tjDestroy(handle);
    return result;
}

}  // namespace zolvik::media
