#pragma once

// Fast search for fixed byte strings in source code and prose: memchr on the string's rarest byte,
// then a comparison at each place that byte occurs.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern {

class LiteralFinder {
 public:
  // `literal` must not be empty.
  explicit LiteralFinder(std::string literal);

  // Where the literal next occurs at or after `from`, or std::string_view::npos.
  size_t find(std::string_view text, size_t from) const;

 private:
  std::string m_literal;
  size_t m_rare_offset = 0;
};

// Whether `text` contains `lower_ascii`, its ASCII letters matching either case and every other
// byte matching exactly. `lower_ascii` must not be empty nor hold upper-case ASCII letters.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_ascii);

}  // namespace halvern
