#include "tools/line_matcher.h"

#include <cstdint>
#include <cstring>

namespace halvern {

namespace {

// A pattern with none of RE2's operator characters matches exactly its own bytes.
bool is_plain_literal(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$\n") == std::string_view::npos;
}

// Whether line-by-line and whole-text multi-line matching could disagree: the pattern anchors at
// the whole text (\A, \z), or a flag group sets or clears the multi-line flag. Errs on the side of
// "yes", which only costs speed.
bool needs_each_line(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return true;
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    size_t end = pattern.find_first_of(":)", at + 2);
    std::string_view flags = pattern.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    if (flags.find('m') != std::string_view::npos) return true;
  }
  return false;
}

// Line feeds in [data, data + size), eight bytes at a time.
size_t count_line_feeds(const char* data, size_t size) {
  constexpr uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0Aull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
  size_t count = 0, i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    uint64_t x = word ^ kLineFeeds;  // a zero byte where a line feed was
    uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<size_t>(__builtin_popcountll(zero_bytes));
  }
  for (; i < size; ++i) count += data[i] == '\n';
  return count;
}

}  // namespace

size_t fold_crlf(char* data, size_t size) {
  char* first = static_cast<char*>(std::memchr(data, '\r', size));
  if (!first) return size;
  char* out = first;
  const char* in = first;
  const char* end = data + size;
  while (in < end) {
    if (*in == '\r' && in + 1 < end && in[1] == '\n') {
      ++in;
      continue;
    }
    *out++ = *in++;
  }
  return static_cast<size_t>(out - data);
}

LineMatcher::LineMatcher(const RE2& line_expression, const std::string& pattern, const RE2::Options& options)
    : m_line(line_expression) {
  if (!needs_each_line(pattern) && is_plain_literal(pattern)) {
    m_literal.emplace(pattern);
    return;
  }
  m_required = RequiredLiterals::for_pattern(pattern, options);
  if (needs_each_line(pattern)) return;
  auto whole = std::make_unique<RE2>("(?m)" + pattern, options);
  if (whole->ok()) m_whole_text = std::move(whole);
}

void LineMatcher::scan(std::string_view text, const std::function<bool(size_t, std::string_view)>& on_match) const {
  if (m_required && !m_required->may_match(text)) return;
  if (!m_literal && !m_whole_text) {
    scan_each_line(text, on_match);
    return;
  }
  const char* data = text.data();
  const size_t size = text.size();
  size_t line_start = 0;  // start of the line holding `line_number`
  size_t line_number = 1;
  while (line_start < size) {
    size_t hit;
    if (m_literal) {
      hit = m_literal->find(text, line_start);
      if (hit == std::string_view::npos) return;
    } else {
      re2::StringPiece match;
      if (!m_whole_text->Match(text, line_start, size, RE2::UNANCHORED, &match, 1)) return;
      hit = static_cast<size_t>(match.data() - data);
    }
    // Move to the line holding the candidate.
    if (const void* last = ::memrchr(data + line_start, '\n', hit - line_start)) {
      size_t next_start = static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
      line_number += count_line_feeds(data + line_start, next_start - line_start);
      line_start = next_start;
    }
    if (line_start >= size) return;  // an empty match after the final line feed: no line is there
    const void* newline = std::memchr(data + hit, '\n', size - hit);
    size_t line_end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) : size;
    std::string_view line(data + line_start, line_end - line_start);
    // A literal without a line feed lies wholly in one line; anything else is checked alone.
    bool matches = m_literal || RE2::PartialMatch(line, m_line);
    if (matches && !on_match(line_number, line)) return;
    line_start = line_end + 1;
    ++line_number;
  }
}

void LineMatcher::scan_each_line(std::string_view text,
                                 const std::function<bool(size_t, std::string_view)>& on_match) const {
  size_t line_start = 0;
  size_t line_number = 1;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (RE2::PartialMatch(line, m_line) && !on_match(line_number, line)) return;
    line_start = line_end + 1;
    ++line_number;
  }
}

}  // namespace halvern
