/*
 * Tests the local tool-call text protocol: the GBNF grammar built from tool specs, the streaming
 * parser that turns model output into delta, tool_call and error events, and the parser of a
 * single tool-call JSON text. Each parser run feeds pieces to one parser in order and then calls
 * finish. The tests check both what each feed emits and what finish flushes. One test cuts fixed
 * outputs at every two- and three-way split and requires the same joined outcome, so the result
 * must not depend on where the stream breaks. Generated tool-call ids are checked against a
 * pattern and then left out of the comparison.
 */
#include "providers/local_tools.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

namespace halvern {
namespace {

// Matches ids made of call_ and a lowercase version-4 UUID form. describe checks every tool_call
// id against it before leaving the id out of the event text.
const std::regex kCallId("call_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Reads an expected file from the source tree's fixtures folder. A missing file fails the test and
// yields an empty string, so the later comparison fails instead of dereferencing an empty
// optional.
std::string fixture(const std::string& name) {
  auto bytes = read_file_bytes(std::string(HALVERN_SOURCE_DIR) + "/tests/providers/fixtures/" + name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : "";
}

// A minimal spec with description "d" and an empty schema; the grammar tests vary only the name.
ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "d", json::object()}; }

TEST(BuildToolGrammar, MatchesTheFixturesByteForByte) {
  // The fixtures hold the exact expected grammar, so any change in spacing, escaping or rule order
  // breaks this.
  EXPECT_EQ(build_tool_grammar({tool("read_file"), tool("write_file")}), fixture("tool_grammar_read_write.gbnf"));
  // A double quote and a backslash in a name are escaped for the GBNF literal.
  EXPECT_EQ(build_tool_grammar({tool("say \"hi\""), tool("back\\slash")}), fixture("tool_grammar_escaped.gbnf"));
}

TEST(BuildToolGrammar, OneToolHasNoSeparator) {
  std::string grammar = build_tool_grammar({tool("list_files")});
  // With one tool, the tool-name rule is just that name with no alternative bar, followed by a
  // blank line and the object rule. The name is a GBNF literal that matches a quoted JSON string,
  // which is why the quotes are escaped twice.
  EXPECT_NE(grammar.find("\ntool-name   ::= \"\\\"list_files\\\"\"\n\nobject      ::= "), std::string::npos) << grammar;
}

// Events as short texts, with generated ids replaced by "ID" once they are checked.
std::vector<std::string> describe(const std::vector<ChatEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    switch (event.type) {
      case ChatEvent::Type::delta: out.push_back("delta:" + event.text); break;
      case ChatEvent::Type::error: out.push_back("error:" + event.text); break;
      case ChatEvent::Type::tool_call:
        // The id is random, so it is only matched against the pattern here and kept out of the
        // text, which keeps the expected lists fixed.
        EXPECT_TRUE(std::regex_match(event.id, kCallId)) << event.id;
        out.push_back("tool_call:" + event.name + " " + event.arguments);
        break;
      // Any other event type collapses to "other", which no expected list contains, so its
      // appearance fails the comparison.
      default: out.push_back("other"); break;
    }
  }
  return out;
}

// Keeps events per call, one entry per feed in order plus the flush from finish, so a test can
// tell when an event came out and not only that it did.
struct Fed {
  std::vector<std::vector<std::string>> per_piece;  // what each feed gave
  std::vector<std::string> at_end;                  // what finish gave
};

// cut_at_limit tells finish that the output stopped at the token limit. An unfinished tool call
// that does not parse then gets the token-limit message instead of the invalid-call message, and
// one whose JSON is complete still runs.
Fed run_parser(const std::vector<std::string>& pieces, bool cut_at_limit = false) {
  LocalToolParser parser;
  Fed fed;
  for (const auto& piece : pieces) fed.per_piece.push_back(describe(parser.feed(piece)));
  fed.at_end = describe(parser.finish(cut_at_limit));
  return fed;
}

using Texts = std::vector<std::string>;

TEST(LocalToolParser, EventsForEachPieceAndAtTheEnd) {
  const std::string call = R"(<tool_call>{"name":"read_file","arguments":{"path":"a.txt"}}</tool_call>)";
  // Expected error texts are built from the shared message constants, so the cases do not copy
  // their wording.
  const std::string invalid = "error:" + std::string(kInvalidToolCallMessage);
  const std::string cut = "error:" + std::string(kTokenLimitToolCallMessage);
  struct Case {
    std::string label;
    std::vector<std::string> pieces;
    std::vector<Texts> per_piece;
    Texts at_end;
    bool cut_at_limit = false;
  } cases[] = {
      {"answer tag split", {"<ans", "wer>Hel", "lo"}, {{}, {"delta:Hel"}, {"delta:lo"}}, {}},
      {"answer closed in one piece", {"<answer>Done.</answer>"}, {{"delta:Done."}}, {}},
      {"closing answer tag split is held back and dropped", {"<answer>a</ans", "wer>"}, {{"delta:a"}, {}}, {}},
      {"a held-back ending that turns out not to be the tag is text", {"<answer>a</an", "d b"}, {{"delta:a"}, {"delta:</and b"}}, {}},
      {"everything after the closing answer tag is dropped", {"<answer>x</answer>tail", "more"}, {{"delta:x"}, {}}, {}},
      {"an answer ending inside the closing tag keeps it as text", {"<answer>x</ans"}, {{"delta:x"}}, {"delta:</ans"}},
      {"plain text", {"Sure, ", "here it is"}, {{"delta:Sure, "}, {"delta:here it is"}}, {}},
      {"white space before a tag is plain", {" <answer>hi"}, {{"delta: <answer>hi"}}, {}},
      {"a prefix that stops matching is plain", {"<to", "p>"}, {{}, {"delta:<top>"}}, {}},
      {"plain text drops what follows a closing answer tag", {"a</answer>b"}, {{"delta:a"}}, {}},
      {"the tag alone gives nothing", {"<answer>", "x"}, {{}, {"delta:x"}}, {}},
      {"tool call in one piece", {call}, {{"tool_call:read_file {\"path\":\"a.txt\"}"}}, {}},
      {"closing tool tag split", {R"(<tool_call>{"name":"read_file","arguments":{}}</tool_)", "call>"},
       {{}, {"tool_call:read_file {}"}}, {}},
      {"text after the tool call is dropped", {call + "and more", " still more"},
       {{"tool_call:read_file {\"path\":\"a.txt\"}"}, {}}, {}},
      {"invalid JSON at the closing tag", {R"(<tool_call>{"name":"read_file","arguments":{)", "}</tool_call>", "x"},
       {{}, {std::string("error:") + std::string(kInvalidToolCallMessage)}, {}}, {}},
      {"missing name at the closing tag", {R"(<tool_call>{"arguments":{}}</tool_call>)"},
       {{std::string("error:") + std::string(kInvalidToolCallMessage)}}, {}},
      {"unfinished answer prefix at the end", {"<ans"}, {{}}, {"delta:<ans"}},
      {"unfinished tool call with complete JSON", {R"(<tool_call>{"name":"list_files","arguments":{"path":"."}})"},
       {{}}, {"tool_call:list_files {\"path\":\".\"}"}},
      // The held start of a closing tag joins the tool text at the end, which then is not JSON.
      {"output ending inside the closing tag", {R"(<tool_call>{"name":"a","arguments":{}}</tool)"}, {{}}, {invalid}},
      {"unfinished tool call that does not parse", {R"(<tool_call>{"name":"a",)"}, {{}}, {invalid}},
      {"blank tool call", {"<tool_call>", "  \n "}, {{}, {}}, {invalid}},
      {"unfinished tool call cut at the token limit", {R"(<tool_call>{"name":"a",)"}, {{}}, {cut}, true},
      {"complete JSON cut before its closing tag still runs", {R"(<tool_call>{"name":"a","arguments":{}})"}, {{}},
       {"tool_call:a {}"}, true},
  };
  // Each case lists the events of every feed separately. For example, "<ans" gives nothing because
  // it may still become the answer tag, "wer>Hel" gives "Hel" once the tag completes, and "lo"
  // gives "lo".
  for (const auto& c : cases) {
    Fed fed = run_parser(c.pieces, c.cut_at_limit);
    EXPECT_EQ(fed.per_piece, c.per_piece) << c.label;
    EXPECT_EQ(fed.at_end, c.at_end) << c.label;
  }
}

// Joins what a run produced, so runs over different cuts of one output can be compared.
Texts outcome(const Fed& fed) {
  Texts all;
  std::string text;
  auto take = [&](const Texts& events) {
    for (const auto& event : events) {
      // Deltas are joined because how text splits into deltas depends on the cut. For example, "No
      // tags at all" cut at 3 gives deltas "No " and "tags at all", both joined into "text:No tags
      // at all".
      if (event.starts_with("delta:")) {
        text += event.substr(6);
      } else {
        all.push_back(event);
      }
    }
  };
  for (const auto& piece : fed.per_piece) take(piece);
  take(fed.at_end);
  // The joined text goes first, ahead of any other event. No case mixes text with a tool call, so
  // order between them is not compared.
  if (!text.empty()) all.insert(all.begin(), "text:" + text);
  return all;
}

TEST(LocalToolParser, EveryTwoAndThreeWayCutGivesTheSameOutcome) {
  struct Case {
    std::string output;
    Texts expected;
  } cases[] = {
      {R"(<tool_call>{"name":"read_file","arguments":{"path":"a.txt"}}</tool_call>)",
       {"tool_call:read_file {\"path\":\"a.txt\"}"}},
      {"<answer>Hello, w\xC3\xB6rld</answer>", {"text:Hello, w\xC3\xB6rld"}},
      {"No tags at all", {"text:No tags at all"}},
      {R"(<tool_call>{"name":"x","arguments":{"s":"</tool"}}</tool_call>)", {"tool_call:x {\"s\":\"</tool\"}"}},
      // No split of a closing answer tag reaches the page, nor anything after it.
      {"<answer>Hi</answer>", {"text:Hi"}},
      {"<answer>a </an b</answer> tail", {"text:a </an b"}},
      {"Plain </answer> tail", {"text:Plain "}},
  };
  // The "</tool" case puts a closing-tag prefix inside a JSON string, and every cut must still
  // keep it as argument text. The UTF-8 case also cuts between the two bytes of one character,
  // which the joined text must rebuild exactly.
  for (const auto& c : cases) {
    const std::string& s = c.output;
    // i and j run over interior positions only, so no piece is ever empty. The three-way check
    // uses ASSERT, which stops the test at its first bad cut instead of reporting every later one.
    for (size_t i = 1; i < s.size(); ++i) {
      EXPECT_EQ(outcome(run_parser({s.substr(0, i), s.substr(i)})), c.expected) << s << " cut at " << i;
      for (size_t j = i + 1; j < s.size(); ++j) {
        ASSERT_EQ(outcome(run_parser({s.substr(0, i), s.substr(i, j - i), s.substr(j)})), c.expected)
            << s << " cut at " << i << ", " << j;
      }
    }
  }
}

// Arguments come back as JSON text. An object is re-serialized with sorted keys ("z","a" becomes
// "a","z"), a string value yields its raw contents, null gives "null", and a missing key gives
// "{}". An empty or non-string name, a non-object, trailing text, non-JSON and empty input all
// give no call.
TEST(ParseLocalToolCall, NameAndArgumentsText) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> call;
  } cases[] = {
      {R"({"name":"read_file","arguments":{"path":"a.txt"}})", {{"read_file", R"({"path":"a.txt"})"}}},
      {" \n {\"name\":\"a\",\"arguments\":{\"z\":1,\"a\":[true,null]}}\t", {{"a", R"({"a":[true,null],"z":1})"}}},
      {R"({"name":"a","arguments":"{\"raw\": 1}"})", {{"a", R"({"raw": 1})"}}},
      {R"({"name":"a","arguments":null})", {{"a", "null"}}},
      {R"({"name":"a"})", {{"a", "{}"}}},
      {R"({"name":"","arguments":{}})", std::nullopt},
      {R"({"name":5,"arguments":{}})", std::nullopt},
      {R"({"arguments":{}})", std::nullopt},
      {R"(["name","a"])", std::nullopt},
      {R"({"name":"a"} trailing)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_local_tool_call(c.text);
    ASSERT_EQ(parsed.has_value(), c.call.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->name, c.call->first) << c.text;
      EXPECT_EQ(parsed->arguments, c.call->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace halvern
