#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the "substitution of maximal subparts" practice of the Unicode standard).
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `at`, or 0 when the bytes
// there are not one (Unicode Table 3-7).
size_t utf8_sequence_length(std::string_view bytes, size_t at);

// The longest prefix of valid UTF-8 `text` that has at most `max_bytes` bytes and does not end
// inside a character.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// The first `max_chars` Unicode characters of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, size_t max_chars);

// Number of Unicode characters in valid UTF-8 text.
size_t count_chars(std::string_view text);

// Unicode white space removed at both ends (White_Space property, as GLib knows it).
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing (one character may become several).
std::string lowercase_unicode(std::string_view text);

}  // namespace halvern
