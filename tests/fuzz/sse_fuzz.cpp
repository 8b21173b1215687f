// The event-stream reader. The same bytes give the same payloads in the same order whether they
// arrive whole, one byte at a time or in pieces cut by the first input byte; the payloads are the
// ones a plain reading of the format gives; a small limit on unfinished events only ever stops the
// stream early, never changes what came before.

#include <algorithm>
#include <glib.h>

#include "core/text.h"
#include "fuzz_support.h"
#include "providers/sse.h"

namespace {

using namespace halvern;

std::vector<std::string> feed(SseBuffer& buffer, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> payloads;
  for (std::string_view piece : pieces) {
    for (std::string& payload : drain_sse_events(buffer, piece)) payloads.push_back(std::move(payload));
  }
  return payloads;
}

std::string_view skip_space(std::string_view text) {
  while (!text.empty()) {
    gunichar c = g_utf8_get_char(text.data());  // the text is valid UTF-8
    if (!g_unichar_isspace(c)) break;
    text.remove_prefix(static_cast<size_t>(g_utf8_next_char(text.data()) - text.data()));
  }
  return text;
}

struct Reading {
  std::vector<std::string> payloads;
  size_t unfinished = 0;  // bytes after the last complete event
};

// The format read the plain way: an event ends where "\r\n\r\n" or "\n\n" first occurs; each of
// its lines (split at line feeds, one carriage return at the end removed) that begins with "data:"
// after white space gives the rest of the line after white space.
Reading reference_reading(std::string_view bytes) {
  Reading reading;
  size_t start = 0;
  for (;;) {
    size_t crlf = bytes.find("\r\n\r\n", start), lf = bytes.find("\n\n", start);
    size_t end = std::min(crlf, lf);
    if (end == std::string_view::npos) break;
    std::string event = decode_utf8_lossy(bytes.substr(start, end - start));
    std::string_view rest = event;
    for (;;) {
      size_t line_end = rest.find('\n');
      std::string_view line = rest.substr(0, line_end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = skip_space(line);
      if (line.starts_with("data:")) reading.payloads.emplace_back(skip_space(line.substr(5)));
      if (line_end == std::string_view::npos) break;
      rest.remove_prefix(line_end + 1);
    }
    start = end + (end == crlf ? 4 : 2);
  }
  reading.unfinished = bytes.size() - start;
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  uint8_t seed = fuzz::take_byte(input);

  Reading expected = reference_reading(input);

  SseBuffer whole;
  std::vector<std::string> payloads = drain_sse_events(whole, input);
  FUZZ_CHECK(payloads == expected.payloads, "whole input: {} payloads, the plain reading {}", payloads.size(),
             expected.payloads.size());
  FUZZ_CHECK(whole.unfinished_size() == expected.unfinished, "held back {} bytes, expected {}", whole.unfinished_size(),
             expected.unfinished);
  FUZZ_CHECK(!whole.overflow());
  for (const std::string& payload : payloads) {
    FUZZ_CHECK(is_valid_utf8(payload));
    FUZZ_CHECK(payload.find('\n') == std::string::npos);
  }

  SseBuffer bytewise;
  FUZZ_CHECK(feed(bytewise, fuzz::single_bytes(input)) == payloads, "one byte at a time");
  FUZZ_CHECK(bytewise.unfinished_size() == expected.unfinished);

  auto pieces = fuzz::cut_pieces(input, seed);
  SseBuffer cut;
  FUZZ_CHECK(feed(cut, pieces) == payloads, "{} pieces", pieces.size());
  FUZZ_CHECK(cut.unfinished_size() == expected.unfinished);

  // A limit of 1 to 64 bytes: until the stream is given up, the same payloads; after, nothing.
  size_t limit = 1 + seed % 64;
  SseBuffer limited(limit);
  std::vector<std::string> early;
  for (std::string_view piece : pieces) {
    bool was_over = limited.overflow().has_value();
    std::vector<std::string> got = drain_sse_events(limited, piece);
    FUZZ_CHECK(!was_over || got.empty(), "payloads after the limit was passed");
    for (std::string& payload : got) early.push_back(std::move(payload));
    if (limited.overflow()) {
      FUZZ_CHECK(limited.unfinished_size() == 0);
    } else {
      FUZZ_CHECK(limited.unfinished_size() <= limit, "holds {} bytes over a limit of {}", limited.unfinished_size(), limit);
    }
  }
  FUZZ_CHECK(early.size() <= payloads.size() && std::equal(early.begin(), early.end(), payloads.begin()),
             "a limited reading is not a beginning of the full one");
  if (!limited.overflow()) FUZZ_CHECK(early.size() == payloads.size());
  return 0;
}
