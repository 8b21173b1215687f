#include <gtest/gtest.h>

#include "core/text.h"

namespace halvern {
namespace {

TEST(DecodeUtf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                       // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                   // truncated 4-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                   // overlong: both bytes invalid
      {"\xED\xA0\x80", R + R + R},           // surrogate
      {"\x80\x80", R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.in)));
  }
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  std::string text = "ab\xC3\xA9" "cd\xF0\x9F\x98\x80";  // a b é c d 😀
  struct Case {
    size_t max;
    std::string out;
  } cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {7, "ab\xC3\xA9" "cd"}, {9, "ab\xC3\xA9" "cd"},
      {10, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(text, c.max), c.out) << c.max;
  EXPECT_EQ(first_chars(text, 3), "ab\xC3\xA9");
  EXPECT_EQ(count_chars(text), 6u);
}

TEST(UnicodeCase, TrimsUnicodeSpaceAndLowersFully) {
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 \t hello world\n\xC2\xA0"), "hello world");  // ideographic space, nbsp
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(lowercase_unicode("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x82");  // ÄRGER Σ -> ärger ς (final sigma)
  EXPECT_EQ(lowercase_unicode("\xC4\xB0"), "i\xCC\x87");  // İ lowers to two characters
}

}  // namespace
}  // namespace halvern
