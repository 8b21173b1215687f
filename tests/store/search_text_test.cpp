#include "store/search_text.h"

#include <random>

#include <gtest/gtest.h>

#include "core/text.h"

namespace halvern {
namespace {

TEST(SearchText, LowercasesExactlyAsTheUnicodeHelper) {
  // ASCII of both cases, characters whose lower case is several bytes or ASCII, a title-case
  // letter, a capital sigma (mapped by what follows it), and characters without case.
  const std::string pieces[] = {
      "A",  "z",  "I", "J", " ", ".", "7", "Hello", "\n",
      "\xCE\xA3",          // Σ
      "\xCE\xA3\xCE\xA3",  // ΣΣ
      "\xC3\x89",          // É
      "\xC3\x9F",          // ß
      "\xC4\xB0",          // İ, lower case i + U+0307
      "\xE2\x84\xAA",      // KELVIN SIGN, lower case k
      "\xC7\x85",          // ǅ (title case)
      "\xE2\x85\xA0",      // ROMAN NUMERAL ONE
      "\xE2\x80\x94",      // em dash
      "\xF0\x9F\x98\x80",  // emoji
      "\xD0\x96",          // Ж
      "\xCC\x87",          // combining dot above
      "\xFF",              // not UTF-8
  };
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    std::string out = "stale";
    lowercase_into(text, out);
    ASSERT_EQ(out, lowercase_unicode(text)) << "text `" << text << "`";
  }
  std::string out;
  lowercase_into(std::string("AB\0C\xCE\xA3", 6), out);  // a NUL does not end the text
  EXPECT_EQ(out, std::string("ab\0c\xCF\x82", 6));
}

}  // namespace
}  // namespace halvern
