#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace halvern {

// Finds the lines of a text that a regular expression matches, each line searched alone.
//
// Running the expression once per line costs a call per line; instead, where it gives the same
// answer, the whole text is scanned once for candidates (a literal with memmem, otherwise the
// expression in multi-line mode) and only the lines holding a candidate are checked alone. A line
// that matches alone always holds a candidate: multi-line ^ and $ agree with a lone line's ends
// once "\r\n" has become "\n", and a candidate only ever finds more, never less. Expressions that
// anchor at the whole text (\A, \z) or change the multi-line flag are run line by line.
class LineMatcher {
 public:
  // `line_expression` must have compiled; `options` are the ones it was compiled with.
  LineMatcher(const RE2& line_expression, const std::string& pattern, const RE2::Options& options);

  // Calls `on_match(line_number, line)` for each matching line in order, numbered from 1, until it
  // returns false. `text` is split at line feeds with no empty last line after a final one; it
  // must already have "\r\n" turned into "\n" (a carriage return before a line feed is not part of
  // a line).
  void scan(std::string_view text, const std::function<bool(size_t, std::string_view)>& on_match) const;

 private:
  void scan_each_line(std::string_view text, const std::function<bool(size_t, std::string_view)>& on_match) const;

  // Where the literal next occurs at or after `from`, or npos.
  size_t find_literal(std::string_view text, size_t from) const;

  const RE2& m_line;
  std::optional<std::string> m_literal;
  size_t m_rare_offset = 0;  // the literal's byte that memchr looks for: the one rarest in source text
  std::unique_ptr<RE2> m_whole_text;
};

// Turns each "\r\n" into "\n" in place, and returns the new length.
size_t fold_crlf(char* data, size_t size);

}  // namespace halvern
