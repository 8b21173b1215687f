/*
 * Turns a provider's failed HTTP response into the text shown to the user. `error_detail` pulls
 * the provider's own message out of a JSON body, or else takes the start of the body as text.
 * `format_http_error` puts a sentence chosen by the status in front of that detail. `hide_texts`
 * swaps given texts, such as an API key, for a marker; the overload that takes `hidden` runs it
 * both before and after the detail is read.
 */
#include "providers/http_errors.h"

#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace halvern {

namespace {

// Cap on the fallback detail when the body has no usable message, counted by `first_chars` after
// lossy UTF-8 decoding.
constexpr size_t kDetailChars = 300;

std::string error_detail(std::string_view body) {
  // Parsing with exceptions off returns a discarded value for invalid JSON instead of throwing.
  json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    const json* found = nullptr;
    auto error = parsed.find("error");
    // The top-level "message" is tried only when "error" is missing, is not an object, or has no
    // "message" member.
    if (error != parsed.end() && error->is_object() && error->contains("message")) {
      found = &(*error)["message"];
    } else if (parsed.contains("message")) {
      found = &parsed["message"];
    }
    // A message that is present but not a string, such as a number, falls back to the raw body
    // text rather than to the other member.
    if (found && found->is_string()) return found->get<std::string>();
  }
  std::string text = decode_utf8_lossy(body);
  return std::string(first_chars(text, kDetailChars));
}

std::string format_http_error(int status, std::string_view detail) {
  // 401 and 403 share one sentence because both point at the key.
  if (status == 401 || status == 403) {
    return fmt::format("Authentication failed ({}). Check the API key in Settings.\n\n{}", status, detail);
  }
  if (status == 404) {
    return fmt::format("Model or endpoint not found ({}). The model id may have changed.\n\n{}", status, detail);
  }
  if (status == 429) return fmt::format("Rate limited ({}). Wait a moment and try again.\n\n{}", status, detail);
  // Inclusive range, so 500 through 599 all blame the provider.
  if (status >= 500 && status <= 599) {
    return fmt::format("The provider had a server error ({}). This is not your configuration.\n\n{}", status, detail);
  }
  // Every other status, e.g. 400 or a 3xx, gets the plain sentence.
  return fmt::format("Request failed ({}).\n\n{}", status, detail);
}

}  // namespace

std::string http_error_message(int status, std::string_view body) {
  return format_http_error(status, error_detail(body));
}

std::string http_error_message(int status, std::string_view body, std::span<const std::string> hidden) {
  // Hidden before the body is read, so a text cut at the 300th character leaves no part of it,
  // and again after, for a text the JSON wrote with escapes.
  return format_http_error(status, hide_texts(error_detail(hide_texts(body, hidden)), hidden));
}

std::string hide_texts(std::string_view text, std::span<const std::string> hidden) {
  std::string out(text);
  for (const std::string& secret : hidden) {
    // Skipping short texts also keeps an empty one from matching at every position.
    if (secret.size() < kShortestHiddenText) continue;
    size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), kHiddenText);
      // Scanning resumes after the marker, so each occurrence is replaced once, e.g. "key
      // sk-abcdefgh bad" becomes "key [hidden] bad".
      at += kHiddenText.size();
    }
  }
  return out;
}

std::string stream_interrupted_message(std::string_view description) {
  return fmt::format("stream interrupted: {}", description);
}

}  // namespace halvern
