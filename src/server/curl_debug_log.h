#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace zolvik {

//! One line that curl prints about a transfer, with the value of every header named in `sensitive`
//! hidden: where such a name stands as a whole word followed by a colon, the rest of the line becomes
//! "[sensitive]". That covers the "Name: value" lines of HTTP/1 as well as the "[name: value]" lists
//! that curl prints for HTTP/2 and HTTP/3 requests. Names are compared without regard to case.
std::string mask_sensitive_headers(std::string_view line, const std::vector<std::string>& sensitive);

//! curl's debug callback: writes its text and the header lines sent and received at trace level, each
//! line through `mask_sensitive_headers`; bodies (which carry codes and verifiers) never. `user` points
//! at the transfer's `std::vector<std::string>` of sensitive header names.
int log_curl_debug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* user);

}  // namespace zolvik
