#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "tools/literal_search.h"
#include "tools/required_literals.h"

namespace halvern {

// Finds the lines of a text that a regular expression matches, each line searched alone.
//
// Running the expression once per line costs a call per line; instead, where it gives the same
// answer, the whole text is scanned once for candidates (a literal with memmem, otherwise the
// expression in multi-line mode) and only the lines holding a candidate are checked alone. A line
// that matches alone always holds a candidate: multi-line ^ and $ agree with a lone line's ends
// once "\r\n" has become "\n", and a candidate only ever finds more, never less. Expressions that
// anchor at the whole text (\A, \z) or change the multi-line flag are run line by line. Before
// any of that, a text that lacks a literal piece every match needs is passed over.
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

  const RE2& m_line;
  std::optional<LiteralFinder> m_literal;
  std::unique_ptr<RE2> m_whole_text;
  std::unique_ptr<RequiredLiterals> m_required;
};

// Turns each "\r\n" into "\n" in place, and returns the new length.
size_t fold_crlf(char* data, size_t size);

}  // namespace halvern
