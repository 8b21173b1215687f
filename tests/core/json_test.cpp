/*
 * Tests the JSON layer. parse_strict accepts exactly one value, with no duplicate member, trailing
 * text, comment or invalid UTF-8, and refuses nesting past 512 levels. The compact and indented
 * writers handle values far deeper than the reader allows, keeping insertion order or sorting by
 * name as the type dictates. float32_json prints the shortest form of a float. RecordReader and
 * decode_each report the first decoding problem, naming the member.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"

namespace halvern {
namespace {

TEST(ParseStrict, AcceptsOneValueAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // a piece of the reader's description
  } cases[] = {
      {"{\"a\":1}", true, ""},
      {"  [1, 2]\n\t ", true, ""},
      {"{\"a\":1,\"a\":2}", false, "duplicate field `a`"},
      {"{\"o\":{\"k\":1,\"k\":1}}", false, "duplicate field `k`"},
      {"{\"a\":1} {}", false, "parse error"},
      {"{\"a\":1}x", false, "parse error"},
      {"", false, "parse error"},
      {"{\"a\":\"\xff\"}", false, "UTF-8"},
      {"{\"a\":1,}", false, "parse error"},
      {"// c\n{}", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // error() is consulted only when parsing really failed, so a wrong ok flag is reported by the
    // check above instead of faulting here.
    if (!c.ok && parsed.has_value() == false) {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.text << " -> " << parsed.error();
      // Messages must not carry the library exception's own prefix.
      EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
  }
  // Equal names in sibling objects are not duplicates.
  EXPECT_TRUE(parse_strict("[{\"k\":1},{\"k\":2}]").has_value());
}

// `levels` arrays, or objects with the member "a", around the number 1.
std::string nested_text(size_t levels, bool objects) {
  std::string text;
  // Six bytes a level covers the object form, five opening and one closing; the extra byte is the
  // digit.
  text.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(ParseStrict, RefusesNestingDeeperThanTheLimitWithAMessage) {
  struct Case {
    size_t levels;
    bool objects;
    bool ok;
  } cases[] = {
      {512, false, true}, {513, false, false}, {512, true, true}, {513, true, false},
      {150000, false, false}, {150000, true, false},
  };
  for (const auto& c : cases) {
    std::string text = nested_text(c.levels, c.objects);
    auto parsed = parse_strict(text);
    // In both forms 512 levels pass and 513 fail; 150000 levels must be refused with the same
    // message.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.levels << (c.objects ? " objects" : " arrays");
    if (c.ok) {
      // The deepest accepted value survives a copy and a round trip through the writer.
      json copy = *parsed;
      EXPECT_EQ(dump_compact(copy), text);
    } else {
      EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels");
    }
  }
  // Unclosed nesting is refused for its depth as soon as the reader gets there.
  EXPECT_EQ(parse_strict(std::string(100000, '[')).error(), "JSON nested deeper than 512 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_strict("[\"" + std::string(2000, '[') + "\"]").has_value());
}

TEST(Dump, WritesAValueFarDeeperThanTheStackAllowsRecursion) {
  // Built by moving each level into the next, as no reader here would accept it; provider
  // replies are read without the limit and their tool arguments written back as text.
  constexpr size_t kLevels = 150000;
  for (bool objects : {false, true}) {
    json value = 1;
    for (size_t i = 0; i < kLevels; ++i) {
      json outer = objects ? json::object() : json::array();
      if (objects) {
        outer["a"] = std::move(value);
      } else {
        outer.push_back(std::move(value));
      }
      // Each level takes the previous value by move, so building stays linear and never copies the
      // deep tree.
      value = std::move(outer);
    }
    // The writer's output for 150000 levels must equal the very text the reader refuses.
    EXPECT_EQ(dump_compact(value), nested_text(kLevels, objects));
  }
  // ordered_json keeps insertion order, so "z" is written before "a".
  ordered_json record = ordered_json::object();
  record["z"] = ordered_json::array({1, ordered_json::object(), ordered_json::array(), "s"});
  record["a"] = {{"k", nullptr}};
  EXPECT_EQ(dump_compact(record), "{\"z\":[1,{},[],\"s\"],\"a\":{\"k\":null}}");
}

TEST(Float32Json, ShortestRoundTripFormWithFractionMark) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.7f, "0.7"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {2.5f, "2.5"}, {0.1f, "0.1"},
      {-1.25f, "-1.25"}, {1e30f, "1e+30"}, {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
  };
  // Each float gets the shortest text that reads back as the same float, with ".0" added to whole
  // numbers; infinity and NaN become null.
  for (const auto& c : cases) EXPECT_EQ(dump_compact(float32_json(c.value)), c.text) << c.value;
  // Widening first prints the double nearest the float, here 0.699999988079071 for 0.7f, which
  // float32_json avoids.
  EXPECT_EQ(dump_compact(float32_widened_json(0.7f)), "0.699999988079071");
  EXPECT_EQ(dump_compact(float32_widened_json(1.0f)), "1.0");
}

TEST(Dump, IndentedFileStyleAndKeyOrder) {
  ordered_json record = ordered_json::object();
  record["zeta"] = 1;
  record["alpha"] = ordered_json::array();
  record["list"] = {"a", "b"};
  record["nested"] = {{"b", nullptr}};
  // The indented form uses two spaces per level and a space after each colon, keeps empty
  // containers on one line and adds no trailing newline.
  EXPECT_EQ(dump_indented(record),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"nested\": {\n    \"b\": null\n  }\n}");
  // Free-form values come out sorted by name.
  json free = parse_strict("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}").value();
  // json, unlike ordered_json, sorts members by name at every level, here both "a"/"b" and the
  // nested "c"/"d".
  EXPECT_EQ(dump_compact(free), "{\"a\":{\"c\":2,\"d\":1},\"b\":1}");
  // Text that is not UTF-8 is replaced, never thrown on.
  EXPECT_EQ(dump_compact(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(dump_compact(json("line\nq\"\x01")), "\"line\\nq\\\"\\u0001\"");
}

TEST(RecordReader, ReportsTheFirstProblemByMemberName) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  } cases[] = {
      {"{\"s\":\"x\",\"b\":true,\"n\":5}", ""},
      {"{\"b\":true,\"n\":5}", "missing field `s`"},
      {"{\"s\":1,\"b\":true,\"n\":5}", "invalid type for `s`: integer `1`, expected a string"},
      {"{\"s\":\"x\",\"b\":\"true\",\"n\":5}", "invalid type for `b`: a string, expected a boolean"},
      {"{\"s\":\"x\",\"b\":true,\"n\":-1}", "invalid type for `n`: integer `-1`, expected an integer from 0 to 4294967295"},
      {"{\"s\":\"x\",\"b\":true,\"n\":4096.5}", "invalid type for `n`: floating point `4096.5`, expected an integer from 0 to 4294967295"},
      {"{\"s\":\"x\",\"b\":true,\"n\":4294967296}", "invalid type for `n`: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"{\"s\":\"x\",\"b\":true,\"n\":4294967295}", ""},
      {"[]", "invalid type: a sequence, expected a map"},
  };
  for (const auto& c : cases) {
    json value = parse_strict(c.text).value();
    RecordReader reader(value);
    reader.required_string("s");
    reader.required_bool("b");
    // required_u32 takes only integers from 0 to 4294967295. A fraction, a negative or 4294967296
    // is refused, with the offending value quoted in the message.
    reader.required_u32("n");
    // finish reports the first recorded problem; an array, wrong at the top, yields one message
    // about the whole value instead of one per member.
    auto done = reader.finish();
    if (*c.error == 0) {
      EXPECT_TRUE(done.has_value()) << c.text << " -> " << done.error();
    } else {
      ASSERT_FALSE(done.has_value()) << c.text;
      EXPECT_EQ(done.error(), c.error) << c.text;
    }
  }
}


TEST(DecodeEach, TheFirstFailingElementIsWordedAsTheCallerAsks) {
  // Each element is a string; decoding stops at the first element that is not.
  auto decode_text = [](const json& value) -> Result<std::string> {
    if (!value.is_string()) return fail("not text: " + describe_json_type(value));
    return value.get<std::string>();
  };
  struct Case {
    const char* record;
    ElementFailure failure;
    std::vector<std::string> decoded;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"items":["a","b"]})", ElementFailure::named_by_index, {"a", "b"}, ""},
      {R"({"items":[]})", ElementFailure::as_is, {}, ""},
      {R"({"items":["a",1,null]})", ElementFailure::named_by_index, {}, "`items`[1]: not text: integer `1`"},
      {R"({"items":["a",1,null]})", ElementFailure::as_is, {}, "not text: integer `1`"},
      // A problem found before the array is the one reported, and no element is decoded.
      {R"({"items":["a"],"first":5})", ElementFailure::named_by_index, {}, "invalid type for `first`: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    json value = parse_strict(c.record).value();
    RecordReader reader(value);
    // "first" is read only when present, so its problem is recorded before the array is decoded.
    if (value.contains("first")) reader.required_string("first");
    // The failure is recorded in the reader, prefixed with the array name and index under
    // named_by_index and kept unchanged under as_is. A failing element leaves the returned vector
    // empty, not holding the elements decoded before it.
    std::vector<std::string> decoded = decode_each(reader, &value["items"], decode_text, c.failure, "items");
    EXPECT_EQ(decoded, c.decoded) << c.record;
    auto done = reader.finish();
    // finish returns the earliest recorded failure, so a problem in "first" hides the array and
    // nothing is decoded.
    EXPECT_EQ(done ? std::string() : done.error(), c.error) << c.record;
  }
  RecordReader reader(json::object());
  // A null array pointer decodes to nothing and records no failure.
  EXPECT_TRUE(decode_each(reader, nullptr, decode_text, ElementFailure::as_is).empty());
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace halvern
