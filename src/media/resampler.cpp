/*
 * Wraps a libsoxr stream that converts mono 32-bit float audio between two rates. create checks
 * the rates, builds a single-threaded high-quality stream and sizes a scratch buffer from the rate
 * ratio. process takes exactly one fixed-size chunk per call and appends whatever the filter
 * released to the caller's vector, so the stream's internal state carries over from one chunk to
 * the next.
 */
#include "media/resampler.h"

#include <string>

#include <soxr.h>

namespace zolvik::media {

// Holds the soxr stream and the output buffer reused by every process call; the destructor deletes
// the stream when one was created.
struct Resampler::Impl {
    soxr_t soxr = nullptr;
    std::vector<float> scratch;
    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(std::unique_ptr<Impl> impl, std::uint32_t from_rate, std::uint32_t to_rate)
    : impl_(std::move(impl)), from_rate_(from_rate), to_rate_(to_rate) {}

Resampler::~Resampler() = default;

Result<std::unique_ptr<Resampler>> Resampler::create(std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == 0 || to_rate == 0) return make_error("resampler rates must be positive");
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the audio thread is the only caller and must not fan out into a worker pool.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    auto impl = std::make_unique<Impl>();
    impl->soxr = soxr_create(from_rate, to_rate, 1, &error, &io, &quality, &runtime);
    if (error || !impl->soxr) return make_error(std::string("resampler: ") + (error ? error : "not created"));
    // Room for one chunk's worth of output plus what the filter may release at once.
    impl->scratch.resize(static_cast<std::size_t>(kChunkFrames * (double(to_rate) / from_rate)) * 2 + 64);
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl), from_rate, to_rate));
}

bool Resampler::process(std::span<const float> chunk, std::vector<float>& out) {
    if (chunk.size() != kChunkFrames) return false;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(impl_->soxr, chunk.data(), chunk.size(), &consumed, impl_->scratch.data(),
                                      impl_->scratch.size(), &produced);
    if (error) return false;
    // Only the first `produced` floats of the scratch buffer were written by this call.
    out.insert(out.end(), impl_->scratch.begin(), impl_->scratch.begin() + static_cast<std::ptrdiff_t>(produced));
    return true;
}

}  // namespace zolvik::media
