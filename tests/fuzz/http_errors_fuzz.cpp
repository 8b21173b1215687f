// The message for a provider's error response, on any status and body. Input: two bytes of status
// (taken modulo 1000), then the body. The message starts with the sentence of its status class,
// ends with the provider's own message or the body's first 300 characters, and is UTF-8. With texts
// to hide (an API key and its encoded form), none of them appears in the message, and a message
// that had none to hide is unchanged.

#include <array>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "providers/http_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::string_view body = fuzz::as_text(data, size);
  int high = fuzz::take_byte(body), low = fuzz::take_byte(body);
  int status = (high * 256 + low) % 1000;

  std::string message = http_error_message(status, body);
  FUZZ_CHECK(is_valid_utf8(message), "the message is not UTF-8");
  std::string_view opening = status == 401 || status == 403 ? "Authentication failed ("
                             : status == 404                 ? "Model or endpoint not found ("
                             : status == 429                 ? "Rate limited ("
                             : status >= 500 && status <= 599 ? "The provider had a server error ("
                                                              : "Request failed (";
  FUZZ_CHECK(message.starts_with(fmt::format("{}{})", opening, status)), "{}", message);
  size_t gap = message.find("\n\n");
  FUZZ_CHECK(gap != std::string::npos);
  std::string_view detail = std::string_view(message).substr(gap + 2);

  json value = json::parse(body.begin(), body.end(), nullptr, false);
  const json* own = nullptr;
  if (!value.is_discarded() && value.is_object()) {
    if (value.contains("error") && value["error"].is_object() && value["error"].contains("message")) {
      own = &value["error"]["message"];
    } else if (value.contains("message")) {
      own = &value["message"];
    }
  }
  if (own && own->is_string()) {
    FUZZ_CHECK(detail == own->get<std::string>(), "the provider's message was not used");
  } else {
    std::string text = decode_utf8_lossy(body);
    FUZZ_CHECK(count_chars(detail) <= 300 && std::string_view(text).starts_with(detail), "the detail is not the body's start");
    FUZZ_CHECK(detail.size() == text.size() || count_chars(detail) == 300);
  }

  static const std::array<std::string, 3> hidden = {"sk-fuzz-0123456789", "sk%2Dfuzz%2D0123456789", "short"};
  std::string hiding = http_error_message(status, body, hidden);
  FUZZ_CHECK(is_valid_utf8(hiding));
  FUZZ_CHECK(hiding.find(hidden[0]) == std::string::npos && hiding.find(hidden[1]) == std::string::npos,
             "a hidden text shows: {}", hiding);
  bool nothing_to_hide = body.find(hidden[0]) == std::string_view::npos && body.find(hidden[1]) == std::string_view::npos &&
                         message.find(hidden[0]) == std::string::npos && message.find(hidden[1]) == std::string::npos;
  if (nothing_to_hide) FUZZ_CHECK(hiding == message, "hiding changed a message with nothing to hide");
  return 0;
}
