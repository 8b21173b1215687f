/*
 * Finds fixed byte strings by choosing the literal's rarest byte under a rough frequency rank,
 * scanning for it with memchr, and comparing the whole literal only where that byte stands.
 * LiteralFinder chooses its byte once when it is built and reuses it for every find call.
 * contains_ignoring_ascii_case chooses on each call and counts letters double, because it follows
 * both cases of the key byte and checks whichever comes first.
 */
#include "tools/literal_search.h"

#include <algorithm>
#include <cstring>

namespace halvern {

namespace {

// A rough rank of how common a byte is in source code and prose: the lower, the rarer, and the
// longer memchr runs between false starts when looking for it.
int commonness(unsigned char byte) {
  static constexpr std::string_view kVeryCommon = " etaoinsrl";
  static constexpr std::string_view kCommon = "cdupmhfgbyw";
  static constexpr std::string_view kFrequentPunctuation = ".()\n\t;_,=\"':{}/-*<>[]0123456789";
  if (kVeryCommon.find(static_cast<char>(byte)) != std::string_view::npos) return 5;
  if (kCommon.find(static_cast<char>(byte)) != std::string_view::npos) return 4;
  if (kFrequentPunctuation.find(static_cast<char>(byte)) != std::string_view::npos) return 3;
  if (byte >= 'A' && byte <= 'Z') return 2;
  if (byte >= 0x80) return 0;
  return 1;
}

// Only a strictly lower cost moves `best`, so ties keep the earlier byte; for "ab", 'a' costs 5
// and 'b' costs 4, giving offset 1.
size_t rarest_offset(std::string_view literal, int (*cost)(unsigned char)) {
  size_t best = 0;
  for (size_t i = 1; i < literal.size(); ++i) {
    if (cost(static_cast<unsigned char>(literal[i])) < cost(static_cast<unsigned char>(literal[best]))) best = i;
  }
  return best;
}

bool is_lower_letter(unsigned char byte) { return byte >= 'a' && byte <= 'z'; }

unsigned char ascii_lower(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte; }

// Reads lower_ascii.size() bytes at `text` unchecked; the caller only passes starts where a whole
// occurrence fits.
bool equal_ignoring_ascii_case(const char* text, std::string_view lower_ascii) {
  for (size_t i = 0; i < lower_ascii.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower_ascii[i])) return false;
  }
  return true;
}

// Letters cost twice: both of their cases have to be looked for.
int nocase_cost(unsigned char byte) { return commonness(byte) * (is_lower_letter(byte) ? 2 : 1); }

// An empty or inverted range yields nullptr instead of a length wrapped from a negative
// difference.
const char* find_byte(const char* begin, const char* end, char byte) {
  if (begin >= end) return nullptr;
  return static_cast<const char*>(std::memchr(begin, byte, static_cast<size_t>(end - begin)));
}

}  // namespace

LiteralFinder::LiteralFinder(std::string literal)
    : m_literal(std::move(literal)), m_rare_offset(rarest_offset(m_literal, commonness)) {}

size_t LiteralFinder::find(std::string_view text, size_t from) const {
  const char rare = m_literal[m_rare_offset];
  for (;;) {
    // Stops once the literal no longer fits, which also keeps the length below from wrapping.
    if (from + m_literal.size() > text.size()) return std::string_view::npos;
    // Searches only where the rare byte could sit inside a whole occurrence; a 10-byte text, a
    // 3-byte literal and from 0 give 8 bytes.
    const char* at = static_cast<const char*>(std::memchr(text.data() + from + m_rare_offset, rare,
                                                          text.size() - from - m_literal.size() + 1));
    if (!at) return std::string_view::npos;
    size_t start = static_cast<size_t>(at - text.data()) - m_rare_offset;
    if (std::memcmp(text.data() + start, m_literal.data(), m_literal.size()) == 0) return start;
    // Resumes one past the false start, so overlapping occurrences are still found.
    from = start + 1;
  }
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_ascii) {
  // Also keeps the subtraction for `end` from wrapping.
  if (lower_ascii.size() > text.size()) return false;
  const size_t offset = rarest_offset(lower_ascii, nocase_cost);
  const unsigned char key = static_cast<unsigned char>(lower_ascii[offset]);
  // The key byte can only stand where a whole occurrence fits.
  const char* begin = text.data() + offset;
  // A 10-byte text, a 4-byte needle and offset 2 give key positions 2 through 8, so `end` is 9.
  const char* end = text.data() + (text.size() - lower_ascii.size()) + offset + 1;
  const char lower = static_cast<char>(key);
  const char upper = static_cast<char>(is_lower_letter(key) ? key - ('a' - 'A') : key);
  const char* next_lower = find_byte(begin, end, lower);
  const char* next_upper = upper == lower ? nullptr : find_byte(begin, end, upper);
  while (next_lower || next_upper) {
    // The nearer pending hit comes first, so places are checked in text order; when both cases are
    // the same byte, only next_lower is used.
    const char* at = !next_upper ? next_lower : !next_lower ? next_upper : std::min(next_lower, next_upper);
    if (equal_ignoring_ascii_case(at - offset, lower_ascii)) return true;
    if (at == next_lower) next_lower = find_byte(at + 1, end, lower);
    if (at == next_upper) next_upper = find_byte(at + 1, end, upper);
  }
  return false;
}

}  // namespace halvern
