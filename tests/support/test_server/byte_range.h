#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/test_server/test_server.h"

namespace zolvik::test {

//! What a request's Range header asks of a body of a given size.
struct RangeRequest {
    enum class Kind {
        Whole,          //!< no header, or one this server does not serve a part for: the whole body (200)
        Part,           //!< bytes first..last, both included (206)
        Unsatisfiable,  //!< no byte of the body is in the range (416)
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

//! Reads "bytes=first-last", "bytes=first-" and "bytes=-suffix". A header that is not of that form, or
//! asks for several ranges, is ignored (the whole body), as HTTP allows; a range starting past the end,
//! a zero suffix or any range of an empty body is unsatisfiable; a last byte past the end is cut to it.
RangeRequest read_range(const std::optional<std::string>& header, std::uint64_t size);

//! `body` answered as the header asks: 200 with Accept-Ranges, 206 with Content-Range and the part, or
//! 416 with "Content-Range: bytes */size".
Response ranged_response(const std::string& body, const std::string& content_type, const std::optional<std::string>& header);

}  // namespace zolvik::test
