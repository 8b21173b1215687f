#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

namespace halvern {

// The literal pieces that every match of an expression must contain, as RE2's FilteredRE2 works
// them out ("fn [a-z]+_handler\(" needs "fn " and "_handler("). A text that lacks them is passed
// over at memchr speed instead of being run through the expression.
class RequiredLiterals {
 public:
  // Nothing when the pattern yields no pieces, or when looking for the lower-cased pieces with
  // ASCII case folding could miss a match: a pattern with non-ASCII bytes (whose lower case may be
  // ASCII, as U+0130 has "i") or a flag group that may turn on case folding (which also matches
  // non-ASCII letters such as the Kelvin sign for "k").
  static std::unique_ptr<RequiredLiterals> for_pattern(const std::string& pattern, const RE2::Options& options);

  // False only when no match of the expression can lie anywhere in `text`.
  bool may_match(std::string_view text) const;

 private:
  RequiredLiterals() = default;

  std::unique_ptr<re2::FilteredRE2> m_filter;
  std::vector<std::string> m_pieces;  // lower-case, in the filter's numbering
  std::vector<int> m_search_order;    // longest first
};

}  // namespace halvern
