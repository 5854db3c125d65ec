#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace zolvik::media {

//! Band-limited conversion of mono float audio from one rate to another, fed in fixed chunks.
class Resampler {
public:
    //! Every call of process() takes exactly this many input frames.
    static constexpr std::size_t kChunkFrames = 1024;

    static Result<std::unique_ptr<Resampler>> create(std::uint32_t from_rate, std::uint32_t to_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    //! Resamples one chunk of kChunkFrames samples and appends what it yields to `out` (the filter's
    //! delay means the first chunks yield less than the rate ratio). False, with nothing appended, when
    //! the chunk has the wrong size or the resampler refuses it.
    bool process(std::span<const float> chunk, std::vector<float>& out);

    std::uint32_t from_rate() const { return from_rate_; }
    std::uint32_t to_rate() const { return to_rate_; }

private:
    struct Impl;
    Resampler(std::unique_ptr<Impl> impl, std::uint32_t from_rate, std::uint32_t to_rate);

    std::unique_ptr<Impl> impl_;
    std::uint32_t from_rate_;
    std::uint32_t to_rate_;
};

}  // namespace zolvik::media
