/*
 * Checks http_error_message, which turns the status and body of a failed response into a message:
 * a fixed sentence chosen by status, a blank line, then a detail taken from error.message or a
 * top-level message when that is a string, otherwise from the body itself, cut to 300 characters.
 * Texts passed as hidden are replaced in the detail before the cut, and hide_texts does the
 * replacing on its own.
 */
#include "providers/http_errors.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Builds repeated text for the length cases; used with a two-byte character, it shows that the cut
// counts characters, not bytes.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HttpErrorMessage, ChoosesTheSentenceByStatusAndTheDetailFromTheBody) {
  std::string html = "<html>" + std::string(994, 'h');  // 1000 characters
  std::string accented = repeat("\xC3\xA9", 400);          // 400 characters, 800 bytes
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "Authentication failed (401). Check the API key in Settings.\n\nbad key"},
      {403, R"({"message":"top level"})", "Authentication failed (403). Check the API key in Settings.\n\ntop level"},
      {404, R"({"error":"not an object","message":"fallback"})",
       "Model or endpoint not found (404). The model id may have changed.\n\nfallback"},
      {429, R"({"error":{"code":1},"message":"slow down"})", "Rate limited (429). Wait a moment and try again.\n\nslow down"},
      // The member found is not a string: the body itself is the detail, even with a top-level message.
      {500, R"({"error":{"message":5},"message":"ignored"})",
       "The provider had a server error (500). This is not your configuration.\n\n"
       R"({"error":{"message":5},"message":"ignored"})"},
      {502, html, "The provider had a server error (502). This is not your configuration.\n\n" + html.substr(0, 300)},
      {599, accented, "The provider had a server error (599). This is not your configuration.\n\n" + repeat("\xC3\xA9", 300)},
      {400, "", "Request failed (400).\n\n"},
      {418, "bad \xFF bytes", "Request failed (418).\n\nbad \xEF\xBF\xBD bytes"},
      {600, R"(["a list"])", "Request failed (600).\n\n[\"a list\"]"},
      {302, R"({"error":{"message":"moved"}})", "Request failed (302).\n\nmoved"},
  };
  // Sentences by status: 401 and 403 report authentication, 404 not found, 429 rate limiting, and
  // 500, 502 and 599 a server error; 400, 418, 302 and 600 get the generic sentence. The
  // 300-character cut counts UTF-8 characters, and an invalid byte becomes U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(http_error_message(c.status, c.body), c.message) << c.status;
}

TEST(HttpErrorMessage, HiddenTextsLeaveNoTraceInTheDetail) {
  const std::vector<std::string> hidden = {"SECRET-KEY-1", "SECRET%2DKEY%2D1"};
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {400, R"({"error":{"message":"bad SECRET-KEY-1"}})", "Request failed (400).\n\nbad [hidden]"},
      // Written with an escape, the key is only found once the JSON is read.
      {401, R"({"message":"\u0053ECRET-KEY-1 and SECRET%2DKEY%2D1"})",
       "Authentication failed (401). Check the API key in Settings.\n\n[hidden] and [hidden]"},
      // Hidden before the cut: no part of the key is left at the 300th character.
      {404, std::string(295, 'p') + "SECRET-KEY-1 tail",
       "Model or endpoint not found (404). The model id may have changed.\n\n" + std::string(295, 'p') + "[hidd"},
      // The fixed sentence is never touched.
      {429, "", "Rate limited (429). Wait a moment and try again.\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_error_message(c.status, c.body, hidden), c.message) << c.status;
}

TEST(HideTexts, ReplacesEveryOccurrenceButLeavesShortTexts) {
  const std::vector<std::string> hidden = {"abcdefgh", "key", ""};
  // Each occurrence of the long text is replaced, while the three-letter text and the empty string
  // are left alone.
  EXPECT_EQ(hide_texts("abcdefghabcdefgh key abcdefg", hidden), "[hidden][hidden] key abcdefg");
  // An empty hidden list leaves the text unchanged.
  EXPECT_EQ(hide_texts("no secret", {}), "no secret");
}

}  // namespace
}  // namespace halvern
