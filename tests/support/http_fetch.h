#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace zolvik::test {

//! One answer as a plain client sees it.
struct FetchedAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    //! The first header of that name (compared without regard to case).
    std::optional<std::string> header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

//! A blocking request to an "http://127.0.0.1:PORT/..." address with extra request headers; an error
//! when no answer came within `deadline`.
Result<FetchedAnswer> http_request(const std::string& method, const std::string& url, const std::string& body,
                                   const HeaderList& headers = {}, std::chrono::milliseconds deadline = std::chrono::seconds(10));

//! A GET.
Result<FetchedAnswer> fetch(const std::string& url, const HeaderList& headers = {},
                            std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace zolvik::test
