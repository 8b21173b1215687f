#pragma once

#include <string>
#include <string_view>

namespace halvern {

// The message shown for a provider response whose status is outside 200 to 299: a sentence chosen
// by the status, then the provider's own "error.message" (or top-level "message") when the body is
// JSON that has one as a string, else the first 300 characters of the body decoded as UTF-8.
std::string http_error_message(int status, std::string_view body);

// The two texts every adapter uses when the connection, not the provider, failed.
inline constexpr std::string_view kNoResponseMessage = "request failed before any response";
// "stream interrupted: {}" with the HTTP client's description.
std::string stream_interrupted_message(std::string_view description);

}  // namespace halvern
