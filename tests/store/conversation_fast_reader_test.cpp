// The fast reader must read every text it accepts exactly as the strict reader does, and must
// decline (not accept) every text the strict reader refuses.
#include "store/conversation_fast_reader.h"

#include <random>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Reference reading: parse_strict then decode_conversation. Either failing gives nullopt, so the
// strict path's error text is dropped and only acceptance and the resulting record are compared.
std::optional<Conversation> strict_read(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::nullopt;
  auto conversation = decode_conversation(*value);
  if (!conversation) return std::nullopt;
  return *conversation;
}

// Seeds: the form this store writes, and compact and escaped variants another writer might produce.
std::vector<std::string> seed_texts() {
  Conversation c;
  c.id = "0c5b1f8e-7d0a-4c4b-9a55-3f1d2e6b7c80";
  // The title holds a multi-byte character, quotes, a backslash and a tab, so the written form
  // needs each of these escapes.
  c.title = "Caf\xC3\xA9 \xE2\x80\x94 \"quotes\" and \\ back\tslash";
  c.provider = "anthropic";
  c.model = "claude-sonnet-4-5";
  c.updated_at = "2025-03-01T10:00:05.123Z";
  // A user message with a line feed and a four-byte character, no thinking and no tool calls.
  StoredMessage user{"user", "line one\nline two \xF0\x9F\x98\x80", std::nullopt, {}, "2025-03-01T10:00:00.000Z"};
  StoredMessage assistant{"assistant", "ok", "thinking\x01text", {{"read_file", "{\"path\":\"a\"}", "out", true},
                                                                   {"write_file", "{}", "denied", false},
                                                                   {"run_command", "{}", "x", true, "Sandboxed"}}, ""};
  // The sixth member set to true marks this answer as cut off.
  StoredMessage cut{"assistant", "cut off mid", std::nullopt, {}, "2025-03-01T10:00:09.000Z", true};
  c.messages = {user, assistant, cut};
  return {
      encode_conversation(c).dump(2),
      dump_compact(encode_conversation(c)),
      R"( {"messages" : [ { "content" : "\u00e9\ud83d\ude00\u0000\/\b\f\r", "role":"user", "thinking":null,)"
      R"( "tool_calls" : [ ] , "truncated" : false } , {"role":"a","truncated":true,"content":"","tool_calls":[{"ok":false,"output":"","arguments":"","name":""}]} ],)"
      R"( "model":"m", "updated_at":"", "provider":"p", "title":"\u0041\u00C9", "id":"x" } )"
      "\n\r\t",
  };
}

TEST(ConversationFastReader, ReadsWhatTheStoreWrites) {
  for (const auto& text : seed_texts()) {
    auto fast = read_conversation_fast(text);
    ASSERT_TRUE(fast) << text;  // otherwise every listing silently takes the slow path
    auto strict = strict_read(text);
    ASSERT_TRUE(strict) << text;
    EXPECT_EQ(*fast, *strict) << text;
  }
  // The seeds mark a cut answer; reading it as uncut would lose the mark at the next save.
  EXPECT_TRUE(read_conversation_fast(seed_texts()[0])->messages.at(2).truncated);
  // In the third seed the second message has truncated true and the first has it written out as
  // false.
  EXPECT_TRUE(read_conversation_fast(seed_texts()[2])->messages.at(1).truncated);
  EXPECT_FALSE(read_conversation_fast(seed_texts()[2])->messages.at(0).truncated);
  // So does the sandbox a command ran in.
  EXPECT_EQ(read_conversation_fast(seed_texts()[0])->messages.at(1).tool_calls.at(2).sandbox, "Sandboxed");
}

TEST(ConversationFastReader, DeclinesWhatItDoesNotReadInFull) {
  // Every conversation member except messages, so each case adds or breaks exactly one thing.
  const std::string head = R"({"id":"x","title":"t","provider":"p","model":"m","updated_at":"u")";
  // Each text either is refused by the strict reader or holds something the fast reader does not
  // read in full, such as an unknown member the strict reader skips; in both cases the fast reader
  // must return nothing.
  const std::string cases[] = {
      head + R"(,"messages":[],"extra":1})",                          // unknown member (the strict reader accepts)
      head + R"(,"messages":[{"role":"r","content":"c","n":[1]}]})",  // unknown member in a message
      head + R"(,"messages":[],"id":"y"})",                            // duplicate
      head + R"(,"messages":[{"role":"r","content":"c","role":"q"}]})",
      head + "}",                                                        // missing member
      head + R"(,"messages":[{"role":"r"}]})",
      head + R"(,"messages":[{"role":"r","content":"c","tool_calls":[{"name":"n","arguments":"a","output":"o"}]}]})",
      head + R"(,"messages":[{"role":"r","content":"c","thinking":0}]})",
      head + R"(,"messages":[{"role":"r","content":"c","tool_calls":null}]})",
      head + R"(,"messages":[{"role":"r","content":"c","created_at":null}]})",
      head + R"(,"messages":[{"role":"r","content":"c","tool_calls":[{"name":"n","arguments":"a","output":"o","ok":1}]}]})",
      head + R"(,"messages":[{"role":"r","content":"c","truncated":1}]})",
      head + R"(,"messages":[{"role":"r","content":"c","truncated":null}]})",
      head + R"(,"messages":[{"role":"r","content":"c","truncated":"true"}]})",
      head + R"(,"messages":[{"role":"r","content":"c","truncated":tru}]})",
      head + R"(,"messages":[{"role":"r","content":"c","truncated":false,"truncated":true}]})",
      head + R"(,"messages":[]} [])",     // trailing text
      head + R"(,"messages":[],})",       // trailing comma
      head + R"(,"messages":[,]})",
      head + R"(,"messages":[{"role":"r","content":"c"},]})",
      "\xEF\xBB\xBF" + head + R"(,"messages":[]})",  // byte-order mark (the strict reader decides)
      R"({"id":"\ud800","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]})",
      R"({"id":"\udc00","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]})",
      R"({"id":"\ud800\u0041","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]})",
      R"({"id":"\x","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]})",
      R"({"id":"\u12G4","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]})",
      "{\"id\":\"a\tb\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"u\",\"messages\":[]}",
      "{\"id\":\"\xC0\xAF\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"u\",\"messages\":[]}",
      "{\"id\":\"\xED\xA0\x80\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"u\",\"messages\":[]}",
      "{\"id\":\"\xF4\x90\x80\x80\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"u\",\"messages\":[]}",
      "{\"id\":\"\xE2\x82\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"u\",\"messages\":[]}",
      "{\"id\":\"x\xE2\x82",
      "",
      "[]",
  };
  // Declining is always allowed; the strict reader then decides.
  for (const auto& text : cases) EXPECT_FALSE(read_conversation_fast(text)) << text;
}

TEST(ConversationFastReader, NeverDisagreesWithTheStrictReaderOnMutatedTexts) {
  // Edit bytes: JSON punctuation, escape letters, letters of the literals, a NUL, control and
  // delete bytes, and bytes above 0x7f, so that edits yield both valid and invalid UTF-8.
  const std::string alphabet = std::string("\"\\u{}[],: \n\tDd8c0eAfnlrsut1-") + '\0' + "\x1f\x7f\xc3\xa9\xed\xa0\xf4\x90\xff\xe2\x80";
  // A fixed seed makes every run try the same mutations, so a failure repeats.
  std::mt19937 random(7);
  int fast_accepted = 0, strict_accepted = 0;
  for (const auto& seed : seed_texts()) {
    for (int round = 0; round < 6000; ++round) {
      std::string text = seed;
      // Each round applies 1 to 3 edits to a fresh copy of the seed.
      int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = random() % text.size();
        // Replace one byte, insert one byte, erase 1 to 3 bytes, or copy 1 to 12 bytes from
        // elsewhere in the text and insert them, which can duplicate members or tokens.
        switch (random() % 4) {
          case 0: text[at] = alphabet[random() % alphabet.size()]; break;
          case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
          case 2: text.erase(at, 1 + random() % 3); break;
          // substr clips at the end, so a copy near the end of the text may be shorter than asked.
          default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 12)); break;
        }
      }
      auto fast = read_conversation_fast(text);
      auto strict = strict_read(text);
      if (strict) ++strict_accepted;
      // Only the fast reader's acceptances are checked: it may decline what the strict reader
      // accepts, but must never accept what it refuses or read it differently.
      if (!fast) continue;
      ++fast_accepted;
      ASSERT_TRUE(strict) << "accepted a text the strict reader refuses: " << text;
      ASSERT_EQ(*fast, *strict) << "read differently: " << text;
    }
  }
  // The mutations must leave enough readable texts for the comparison to mean something.
  EXPECT_GT(fast_accepted, 1000);
  // Follows from the checks above, since every fast acceptance was also a strict one.
  EXPECT_GE(strict_accepted, fast_accepted);
}

}  // namespace
}  // namespace halvern
