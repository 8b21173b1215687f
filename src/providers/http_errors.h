#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace halvern {

// The message shown for a provider response whose status is outside 200 to 299: a sentence chosen
// by the status, then the provider's own "error.message" (or top-level "message") when the body is
// JSON that has one as a string, else the first 300 characters of the body decoded as UTF-8.
std::string http_error_message(int status, std::string_view body);
// The same message with none of the `hidden` texts (an API key the provider may echo) in its
// detail: each is replaced by "[hidden]" in the body before it is read and in the detail.
std::string http_error_message(int status, std::string_view body, std::span<const std::string> hidden);

// `text` with every occurrence of each text of `hidden` replaced by "[hidden]". Texts shorter
// than 8 bytes are left alone: no real key is that short, and hiding them would garble words.
inline constexpr std::string_view kHiddenText = "[hidden]";
inline constexpr size_t kShortestHiddenText = 8;
std::string hide_texts(std::string_view text, std::span<const std::string> hidden);

// The two texts every adapter uses when the connection, not the provider, failed.
inline constexpr std::string_view kNoResponseMessage = "request failed before any response";
// "stream interrupted: {}" with the HTTP client's description.
std::string stream_interrupted_message(std::string_view description);

}  // namespace halvern
