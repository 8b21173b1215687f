// The compact writer must write byte for byte what nlohmann's own writer writes.
#include "core/json.h"

#include <random>

#include <gtest/gtest.h>

namespace halvern {
namespace {

template <typename Json>
std::string reference(const Json& value) {
  // The reference writes with no indent and no forced ASCII, and replaces invalid UTF-8 instead of
  // throwing. dump_compact must match these settings byte for byte.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
Json random_value(std::mt19937& random, int depth) {
  // Besides plain text, the pieces mix quote, backslash, control bytes, a NUL and bytes at or
  // above 0x80, so both escaping and the handling of non-ASCII input are exercised.
  static const std::string pieces[] = {
      "a", "Z", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80", "\xE2\x80", "text run",
  };
  auto text = [&] {
    std::string s;
    int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) s += pieces[random() % std::size(pieces)];
    return s;
  };
  // Beyond depth 3 only scalars (cases 0 to 5) are drawn, which bounds the nesting.
  switch (depth > 3 ? random() % 6 : random() % 8) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    // A 32-bit draw shifted down by 2^31 covers negative and positive signed values.
    case 2: return static_cast<int64_t>(random()) - (1LL << 31);
    // Multiples of 2^32 up to nearly 2^64, many beyond the signed 64-bit range, exercise the
    // unsigned path.
    case 3: return static_cast<uint64_t>(random()) << 32;
    case 4: {
      // 0.7f is stored as a double widened from a float, so the shortest form of that double is
      // compared too.
      double values[] = {0.1, 1.0, -2.5e-300, 1e300, 0.7f, 3.0};
      return values[random() % std::size(values)];
    }
    case 5: return text();
    case 6: {
      Json array = Json::array();
      int count = static_cast<int>(random() % 4);
      for (int i = 0; i < count; ++i) array.push_back(random_value<Json>(random, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      int count = static_cast<int>(random() % 4);
      // A repeated random key overwrites the earlier member, so an object can end with fewer than
      // count members.
      for (int i = 0; i < count; ++i) object[text()] = random_value<Json>(random, depth + 1);
      return object;
    }
  }
}

TEST(DumpCompact, WritesWhatTheLibraryWrites) {
  // A fixed seed makes every run draw the same 5000 pairs of values.
  std::mt19937 random(3);
  for (int round = 0; round < 5000; ++round) {
    auto sorted = random_value<json>(random, 0);
    ASSERT_EQ(dump_compact(sorted), reference(sorted));
    auto ordered = random_value<ordered_json>(random, 0);
    ASSERT_EQ(dump_compact(ordered), reference(ordered));
  }
  EXPECT_EQ(dump_compact(json{{"k", "\x01\xC3\xA9\x7f\"\\"}}), "{\"k\":\"\\u0001\xC3\xA9\x7f\\\"\\\\\"}");
  // Non-finite numbers are written as null, as the reference writer does.
  EXPECT_EQ(dump_compact(json(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace halvern
