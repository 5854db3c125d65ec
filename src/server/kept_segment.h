#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runtime/result.h"

namespace zolvik {

//! The bytes of a segment kept on disk.
Result<std::string> read_kept_segment(const std::filesystem::path& file);

//! A kept segment file being posted. While one is held, nobody else in this program posts the same
//! file: the recording's uploader and the outbox may both find a segment still to send.
class SegmentPostClaim {
public:
    //! The claim on `file`, or nothing when someone else is posting it now.
    static std::optional<SegmentPostClaim> take(const std::filesystem::path& file);

    SegmentPostClaim(SegmentPostClaim&& other) noexcept : file_(std::exchange(other.file_, {})) {}
    SegmentPostClaim& operator=(SegmentPostClaim&&) = delete;
    SegmentPostClaim(const SegmentPostClaim&) = delete;
    ~SegmentPostClaim();

private:
    explicit SegmentPostClaim(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path file_;
};

}  // namespace zolvik
