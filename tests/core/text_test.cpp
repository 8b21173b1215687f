#include <gtest/gtest.h>

#include <clocale>

#include "core/text.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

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
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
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
  // Former bug: the white space before a stray continuation byte was trimmed with the byte.
  EXPECT_EQ(trim_unicode(" a \x80"), "a \x80");
  EXPECT_EQ(trim_unicode("a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(lowercase_unicode("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x83");  // a lone Σ is σ
  EXPECT_EQ(lowercase_unicode("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ -> οδος, final sigma
  EXPECT_EQ(lowercase_unicode("\xC4\xB0"), "i\xCC\x87");  // İ lowers to two characters
}

}  // namespace
}  // namespace halvern

namespace halvern {
namespace {

TEST(UnicodeCase, LowerCasingIgnoresTheProcessLocale) {
  // GTK sets the process locale from the environment; a Turkish locale must not change search.
  // The locale is compiled into a private folder, so the test needs no system-wide locale.
  testing::TempDir locales;
  auto built = testing::run_process({"/usr/bin/localedef", "-i", "tr_TR", "-f", "UTF-8", (locales / "tr_TR.UTF-8").string()});
  ASSERT_EQ(built.exit_status, 0) << built.err;
  const char* previous = std::setlocale(LC_ALL, nullptr);
  std::string saved = previous ? previous : "C";
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  EXPECT_EQ(lowercase_unicode("IRMAK"), "irmak");
  std::setlocale(LC_ALL, saved.c_str());
  ::unsetenv("LOCPATH");
}

TEST(UnicodeCase, NulBytesAndInvalidBytesSurvive) {
  EXPECT_EQ(lowercase_unicode(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(lowercase_unicode("A\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvern
