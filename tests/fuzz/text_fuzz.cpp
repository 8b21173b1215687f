// The UTF-8 helpers, on any bytes. Lossy decoding agrees with ICU's conversion (one U+FFFD per
// maximal ill-formed subpart), validity with GLib's validator; the cutting helpers, given valid
// text, return the longest prefix within their limit that ends on a character boundary; trimming
// removes white space only, and all of it at both ends.

#include <algorithm>
#include <glib.h>
#include <unicode/unistr.h>

#include "core/text.h"
#include "fuzz_support.h"

namespace {

using namespace halvern;

std::string icu_lossy(std::string_view bytes) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool glib_valid(std::string_view bytes) {
  // GLib stops at a NUL byte; NUL is valid UTF-8, so stand a letter in for it.
  std::string copy(bytes);
  for (char& c : copy) {
    if (c == '\0') c = 'a';
  }
  return g_utf8_validate(copy.data(), static_cast<gssize>(copy.size()), nullptr);
}

// Character starts of valid UTF-8 text, and its size at the end.
std::vector<size_t> boundaries(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(text.size());
  return out;
}

bool is_space_at(std::string_view text, size_t at) {
  gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  return c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isspace(c);
}

void check_trim(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
             "the trimmed text is not part of the text");
  size_t begin = static_cast<size_t>(trimmed.data() - text.data());
  size_t end = begin + trimmed.size();
  // What was cut off is white space, character by character.
  for (size_t i = 0; i < begin;) {
    FUZZ_CHECK(is_space_at(text, i), "trimmed a character that is not white space at {}", i);
    i = static_cast<size_t>(g_utf8_next_char(text.data() + i) - text.data());
  }
  std::string_view tail = text.substr(end);
  for (size_t i = 0; i < tail.size();) {
    FUZZ_CHECK(is_space_at(tail, i), "trimmed a character that is not white space at the end");
    i = static_cast<size_t>(g_utf8_next_char(tail.data() + i) - tail.data());
  }
  // What remains neither starts nor ends with white space.
  if (!trimmed.empty()) {
    FUZZ_CHECK(!is_space_at(trimmed, 0), "white space left at the start");
    const char* last = g_utf8_find_prev_char(trimmed.data(), trimmed.data() + trimmed.size());
    if (last && is_valid_utf8(trimmed.substr(static_cast<size_t>(last - trimmed.data())))) {
      FUZZ_CHECK(!is_space_at(trimmed, static_cast<size_t>(last - trimmed.data())), "white space left at the end");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  uint8_t limit = fuzz::take_byte(input);

  std::string decoded = decode_utf8_lossy(input);
  bool valid = is_valid_utf8(input);
  FUZZ_CHECK(valid == glib_valid(input), "is_valid_utf8 says {}, GLib the opposite", valid);
  FUZZ_CHECK(is_valid_utf8(decoded));
  FUZZ_CHECK(valid == (decoded == input));
  FUZZ_CHECK(decoded == icu_lossy(input), "lossy decoding differs from ICU's");
  FUZZ_CHECK(decode_utf8_lossy(decoded) == decoded);

  // Sequence lengths walk valid text from character to character.
  for (size_t at = 0; at < decoded.size();) {
    size_t length = utf8_sequence_length(decoded, at);
    FUZZ_CHECK(length >= 1 && length <= 4 && at + length <= decoded.size());
    at += length;
  }
  for (size_t at = 0; at < input.size(); ++at) {
    size_t length = utf8_sequence_length(input, at);
    FUZZ_CHECK(length <= 4 && at + length <= input.size());
    if (length) FUZZ_CHECK(is_valid_utf8(input.substr(at, length)));
  }

  std::vector<size_t> starts = boundaries(decoded);
  size_t chars = starts.size() - 1;
  FUZZ_CHECK(count_chars(decoded) == chars);

  std::string_view cut = cut_at_char_boundary(decoded, limit);
  FUZZ_CHECK(cut.data() == decoded.data() && cut.size() <= limit);
  FUZZ_CHECK(is_valid_utf8(cut), "cut inside a character");
  // The longest such prefix: the next character boundary lies past the limit.
  auto next = std::upper_bound(starts.begin(), starts.end(), cut.size());
  FUZZ_CHECK(cut.size() == decoded.size() || (next != starts.end() && *next > limit), "a longer prefix fits");

  std::string_view first = first_chars(decoded, limit);
  FUZZ_CHECK(first.data() == decoded.data() && is_valid_utf8(first));
  FUZZ_CHECK(count_chars(first) == std::min<size_t>(limit, chars));

  check_trim(input);
  check_trim(decoded);

  std::string lower = lowercase_unicode(input);
  FUZZ_CHECK(is_valid_utf8(lower));
  return 0;
}
