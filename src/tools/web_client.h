#pragma once

// The HTTP client of the web tools. Each call builds its own (libcurl gives every exchange its own
// handle and connection), so nothing (connection, cookie, cache) is kept from one call to the next.

#include <chrono>
#include <stop_token>
#include <string_view>

#include "net/http_client.h"

namespace halvern {

inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0 "
    "Safari/537.36 Halvern/0.1";
// From connecting until the whole body has arrived.
inline constexpr std::chrono::milliseconds kWebRequestLimit{25'000};
inline constexpr int kWebMaxRedirects = 5;

// Options of one GET of the web tools: the user agent and no other header, redirects to http or
// https followed up to kWebMaxRedirects (one more fails the request), and `total_limit` for the
// whole exchange with no other time limit. `stop` abandons the exchange (the application is
// closing). Tests pass a short `total_limit`.
net::HttpOptions web_client(std::stop_token stop = {}, std::chrono::milliseconds total_limit = kWebRequestLimit);

}  // namespace halvern
