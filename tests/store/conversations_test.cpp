/*
 * Tests the conversation store, which keeps each record as a JSON file named after its id in a
 * conversations folder under the data directory, together with id validation and the strict parse
 * and encode functions. Most tests use the ConversationStore fixture: its TempHome gives each test
 * its own data directory, and put writes raw text straight into the folder to stand for files the
 * store would never write itself. Saved files are compared byte for byte, and records read through
 * the fast reader are checked against the strict path. The tests show save, load and delete
 * refusing a bad id before the folder is created, and every command failing with the same error
 * when the folder cannot be created.
 */
#include "store/conversations.h"

#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/conversation_fast_reader.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// No messages and provider "local"; only id, updated_at and title vary between callers.
Conversation make_conversation(std::string id, std::string updated_at, std::string title = "A title") {
  Conversation c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.provider = "local";
  c.model = "tirro-code-1.7b";
  c.updated_at = std::move(updated_at);
  return c;
}

// A fixed created_at keeps saved files equal byte for byte across runs.
StoredMessage message(std::string role, std::string content) {
  StoredMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "2025-03-01T10:00:00.000Z";
  return m;
}

// Keeps the order returned, so order checks can compare the lists directly.
std::vector<std::string> ids_of(const std::vector<Conversation>& conversations) {
  std::vector<std::string> ids;
  for (const auto& c : conversations) ids.push_back(c.id);
  return ids;
}

// The smallest text both readers accept: every member present and an empty message list.
std::string conversation_text(const std::string& id, const std::string& updated_at = "2025-01-01T00:00:00.000Z") {
  return "{\"id\":\"" + id + "\",\"title\":\"t\",\"provider\":\"p\",\"model\":\"m\",\"updated_at\":\"" + updated_at +
         "\",\"messages\":[]}";
}

class ConversationStore : public ::testing::Test {
 protected:
  // The folder path as the store builds it, under the fixture's own data directory.
  fs::path folder() const { return home.data_dir() / "conversations"; }
  // Bypasses save_conversation, so the bytes land exactly as given.
  void put(const std::string& name, const std::string& text) { testing::write_text(folder() / name, text); }

  testing::TempHome home;
};

// An id must be 1 to 64 bytes of ASCII letters, digits, dash or underscore; a dot, slash,
// backslash, space, NUL or any non-ASCII byte makes it invalid, which keeps an id from naming any
// path outside the folder.
TEST(ConversationId, AcceptsOneTo64AsciiLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(64, 'a'), true},
      {"0c5b1f8e-7d0a-4c4b-9a55-3f1d2e6b7c80", true},
      {"AZaz09-_", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xA9", false},  // é
      {std::string(63, 'a') + "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto status = validate_conversation_id(c.id);
    EXPECT_EQ(status.has_value(), c.valid) << "id `" << c.id << "`";
    // Every refusal carries the same fixed message.
    if (!c.valid) {
      EXPECT_EQ(status.error(), "invalid conversation id");
    }
  }
}

TEST_F(ConversationStore, LoadSaveAndDeleteRefuseInvalidIdsBeforeTouchingAnyPath) {
  // Empty, too long, a dot, a parent step, an absolute path and a subfolder.
  const std::string refused[] = {"", std::string(65, 'a'), "a.b", "../outside", "/tmp/x", "sub/dir"};
  for (const auto& id : refused) {
    auto loaded = load_conversation(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error(), "invalid conversation id");
    // updated_at is stored as given and never parsed, so any string serves here.
    auto saved = save_conversation(make_conversation(id, "2025"));
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error(), "invalid conversation id");
    auto deleted = delete_conversation(id);
    ASSERT_FALSE(deleted) << id;
    EXPECT_EQ(deleted.error(), "invalid conversation id");
  }
  // Nothing was created anywhere: not the folder, not a file beside it.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(home.data_dir() / "outside.json"));

  // The longest valid id still works end to end; its file is the id plus ".json".
  const std::string longest(64, 'z');
  ASSERT_TRUE(save_conversation(make_conversation(longest, "2025")));
  EXPECT_TRUE(fs::exists(folder() / (longest + ".json")));
  ASSERT_TRUE(load_conversation(longest));
  ASSERT_TRUE(delete_conversation(longest));
  EXPECT_FALSE(fs::exists(folder() / (longest + ".json")));
}

// Pins the saved bytes: two-space indent, members in a fixed order, thinking left out when nullopt
// but kept when empty, tool_calls left out when empty, and sandbox written only on the call that
// has one.
TEST_F(ConversationStore, FileIsTheIndentedFormWithOptionalMembersLeftOut) {
  Conversation c = make_conversation("c1", "2025-03-01T10:00:05.123Z", "Fix the build");
  StoredMessage plain = message("user", "Why does it fail?");
  plain.thinking = std::nullopt;
  StoredMessage answer = message("assistant", "Let me look.");
  answer.thinking = "Check the log first.";
  answer.tool_calls = {{"read_file", "{\"path\":\"build.log\"}", "error: x", true},
                       {"run_command", "{}", "denied", false, "Sandboxed: no network, writes only in the project"}};
  StoredMessage empty_thinking = message("assistant", "Done.");
  // An empty thinking is written as "" instead of dropped, so empty and absent stay distinct after
  // reloading.
  empty_thinking.thinking = "";
  c.messages = {plain, answer, empty_thinking};
  ASSERT_TRUE(save_conversation(c));

  // The file ends at the closing brace with no trailing line feed.
  EXPECT_EQ(testing::read_text(folder() / "c1.json"),
            R"({
  "id": "c1",
  "title": "Fix the build",
  "provider": "local",
  "model": "tirro-code-1.7b",
  "updated_at": "2025-03-01T10:00:05.123Z",
  "messages": [
    {
      "role": "user",
      "content": "Why does it fail?",
      "created_at": "2025-03-01T10:00:00.000Z"
    },
    {
      "role": "assistant",
      "content": "Let me look.",
      "thinking": "Check the log first.",
      "tool_calls": [
        {
          "name": "read_file",
          "arguments": "{\"path\":\"build.log\"}",
          "output": "error: x",
          "ok": true
        },
        {
          "name": "run_command",
          "arguments": "{}",
          "output": "denied",
          "ok": false,
          "sandbox": "Sandboxed: no network, writes only in the project"
        }
      ],
      "created_at": "2025-03-01T10:00:00.000Z"
    },
    {
      "role": "assistant",
      "content": "Done.",
      "thinking": "",
      "created_at": "2025-03-01T10:00:00.000Z"
    }
  ]
})");
  auto loaded = load_conversation("c1");
  ASSERT_TRUE(loaded) << loaded.error();
  // Loading gives back exactly the record that was saved, thinking states included.
  EXPECT_EQ(*loaded, c);

  ASSERT_TRUE(save_conversation(make_conversation("empty", "2025")));
  // An empty message list is still written, as [].
  EXPECT_THAT(testing::read_text(folder() / "empty.json"), HasSubstr("\"messages\": []\n}"));
}

// truncated is written only when true, after created_at; a file without it reads as uncut and is
// saved back unchanged.
TEST_F(ConversationStore, OnlyACutAnswerCarriesTruncatedAndOlderFilesReadAndWriteBackUnchanged) {
  Conversation c = make_conversation("cut", "2025-03-01T10:00:05.123Z", "Long story");
  StoredMessage cut = message("assistant", "Once upon a");
  cut.thinking = "Start slowly.";
  cut.truncated = true;
  c.messages = {message("user", "Tell a long story"), cut, message("assistant", "The end.")};
  ASSERT_TRUE(save_conversation(c));
  // Kept to feed the same bytes to both readers below.
  const std::string written = testing::read_text(folder() / "cut.json");
  EXPECT_EQ(written, R"({
  "id": "cut",
  "title": "Long story",
  "provider": "local",
  "model": "tirro-code-1.7b",
  "updated_at": "2025-03-01T10:00:05.123Z",
  "messages": [
    {
      "role": "user",
      "content": "Tell a long story",
      "created_at": "2025-03-01T10:00:00.000Z"
    },
    {
      "role": "assistant",
      "content": "Once upon a",
      "thinking": "Start slowly.",
      "created_at": "2025-03-01T10:00:00.000Z",
      "truncated": true
    },
    {
      "role": "assistant",
      "content": "The end.",
      "created_at": "2025-03-01T10:00:00.000Z"
    }
  ]
})");
  // Loading takes the fast reader; the strict one must read the same record from the same bytes.
  auto loaded = load_conversation("cut");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, c);
  // The fast reader must accept this form itself, not merely decline it to the strict path.
  ASSERT_TRUE(read_conversation_fast(written));
  auto strict = parse_strict(written);
  ASSERT_TRUE(strict) << strict.error();
  auto decoded = decode_conversation(*strict);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, c);
  auto listed = read_all_conversations();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Listing keeps the mark too, and leaves the other messages uncut.
  EXPECT_TRUE(listed->at(0).messages.at(1).truncated);
  EXPECT_FALSE(listed->at(0).messages.at(2).truncated);

  // A file from before answers could be marked: read as uncut, saved back byte for byte.
  const std::string older = R"({
  "id": "older",
  "title": "Before",
  "provider": "openai",
  "model": "gpt-4.1",
  "updated_at": "2024-11-02T08:00:00.000Z",
  "messages": [
    {
      "role": "user",
      "content": "Hi",
      "created_at": "2024-11-02T08:00:00.000Z"
    },
    {
      "role": "assistant",
      "content": "Hello.",
      "created_at": "2024-11-02T08:00:01.000Z"
    }
  ]
})";
  // Written with put so the bytes are exactly those of the older file.
  put("older.json", older);
  auto old = load_conversation("older");
  ASSERT_TRUE(old) << old.error();
  ASSERT_EQ(old->messages.size(), 2u);
  EXPECT_FALSE(old->messages[0].truncated);
  EXPECT_FALSE(old->messages[1].truncated);
  ASSERT_TRUE(save_conversation(*old));
  // Identical bytes depend on false being omitted and on the member order matching the older form.
  EXPECT_EQ(testing::read_text(folder() / "older.json"), older);
}

TEST(ConversationRecord, OptionalMembersRoundTrip) {
  struct Case {
    std::string stored_message, written_back;
  } cases[] = {
      {R"({"role":"user","content":"x","thinking":null,"tool_calls":[],"created_at":"t"})",
       R"({"role":"user","content":"x","created_at":"t"})"},
      {R"({"role":"user","content":"x"})", R"({"role":"user","content":"x","created_at":""})"},
      {R"({"created_at":"t","content":"x","role":"user","thinking":"hm"})",
       R"({"role":"user","content":"x","thinking":"hm","created_at":"t"})"},
      {R"({"role":"tool","content":"","unknown":{"a":1},"tool_calls":[{"ok":false,"output":"o","arguments":"{\"a\":1}","name":"n","extra":1}]})",
       R"({"role":"tool","content":"","tool_calls":[{"name":"n","arguments":"{\"a\":1}","output":"o","ok":false}],"created_at":""})"},
      {R"({"truncated":false,"role":"assistant","content":"x","created_at":"t"})",
       R"({"role":"assistant","content":"x","created_at":"t"})"},
      {R"({"truncated":true,"role":"assistant","content":"x"})",
       R"({"role":"assistant","content":"x","created_at":"","truncated":true})"},
      {R"({"role":"any role at all","content":"\u00e9\ud83d\ude00"})",
       "{\"role\":\"any role at all\",\"content\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"created_at\":\"\"}"},
  };
  for (const auto& c : cases) {
    // Each message is wrapped in a full conversation, since parse_conversation reads whole
    // records.
    std::string text = R"({"id":"x","title":"t","provider":"p","model":"m","updated_at":"u","messages":[)" +
                       c.stored_message + "]}";
    auto parsed = parse_conversation(text);
    ASSERT_TRUE(parsed) << c.stored_message << ": " << parsed.error();
    EXPECT_EQ(dump_compact(encode_stored_message(parsed->messages.at(0))), c.written_back);
    // What was written back reads as the same record.
    auto again = parse_conversation(dump_compact(encode_conversation(*parsed)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
}

// parse_conversation reports one problem, naming the member in backquotes; an integer shows its
// value while a map, sequence or string shows only its kind. thinking accepts null, but messages,
// tool_calls, created_at and truncated do not.
TEST(ConversationRecord, StrictReadingNamesTheProblem) {
  const std::string head = R"({"id":"x","title":"t","provider":"p","model":"m","updated_at":"u")";
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"id":"x","title":"t","provider":"p","model":"m","messages":[]})", "missing field `updated_at`"},
      {head + "}", "missing field `messages`"},
      {head + R"(,"messages":null})", "invalid type for `messages`: null, expected a sequence"},
      {head + R"(,"messages":[{"role":"user"}]})", "missing field `content`"},
      {head + R"(,"messages":[{"role":"user","content":5}]})", "invalid type for `content`: integer `5`, expected a string"},
      {head + R"(,"messages":[{"role":"user","content":"c","thinking":1}]})",
       "invalid type for `thinking`: integer `1`, expected a string or null"},
      {head + R"(,"messages":[{"role":"user","content":"c","tool_calls":null}]})",
       "invalid type for `tool_calls`: null, expected a sequence"},
      {head + R"(,"messages":[{"role":"user","content":"c","created_at":null}]})",
       "invalid type for `created_at`: null, expected a string"},
      {head + R"(,"messages":[{"role":"a","content":"c","tool_calls":[{"name":"n","arguments":"{}","output":"o"}]}]})",
       "missing field `ok`"},
      {head + R"(,"messages":[{"role":"a","content":"c","tool_calls":[{"name":"n","arguments":{},"output":"o","ok":true}]}]})",
       "invalid type for `arguments`: a map, expected a string"},
      {head + R"(,"messages":[{"role":"a","content":"c","truncated":"yes"}]})",
       "invalid type for `truncated`: a string, expected a boolean"},
      {head + R"(,"messages":[{"role":"a","content":"c","truncated":null}]})",
       "invalid type for `truncated`: null, expected a boolean"},
      {head + R"(,"title":"again","messages":[]})", "duplicate field `title`"},
      {head + R"(,"messages":[{"role":"a","role":"b","content":"c"}]})", "duplicate field `role`"},
      {"[]", "invalid type: a sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_conversation(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
  // Text after the record is refused, while white space after it is accepted.
  EXPECT_FALSE(parse_conversation(head + R"(,"messages":[]} x)"));
  EXPECT_TRUE(parse_conversation(head + ",\"messages\":[]}\n\t "));
}

// Only regular files whose name ends in lowercase ".json" after a non-empty stem and whose text
// parses are listed; every other file is skipped without error and the listing still succeeds.
TEST_F(ConversationStore, ListingKeepsOnlyReadableJsonFilesAndSaysNothingOfTheRest) {
  // The folder does not exist yet; listing creates it and returns nothing.
  EXPECT_THAT(read_all_conversations().value(), ElementsAre());  // fresh folder, created on demand
  EXPECT_TRUE(fs::is_directory(folder()));

  put("good.json", conversation_text("good"));
  put("two.dots.json", conversation_text("dots"));
  put("named-a.json", conversation_text("other-id"));  // listed under the record's own id
  put("text.txt", conversation_text("txt"));
  put("upper.JSON", conversation_text("upper"));
  put(".json", conversation_text("dot-only"));
  put("noext", conversation_text("noext"));
  put("trailing.json.", conversation_text("trailing"));
  put(".good.json.tmp-1a2b3c4d", conversation_text("temp"));  // a temporary file left by a crash
  put("broken.json", "{\"id\":");
  put("empty.json", "");
  put("missing.json", R"({"id":"missing","title":"t"})");
  // The byte in the id makes the file invalid UTF-8.
  put("latin1.json", conversation_text("bad\xE9utf8"));
  put("trailing-text.json", conversation_text("tt") + " []");
  fs::create_directories(folder() / "folder.json");

  auto listed = read_all_conversations();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids = ids_of(*listed);
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("dots", "good", "other-id"));

  auto loaded = load_conversation("other-id");
  ASSERT_FALSE(loaded);
  // Load finds the file by id, so a record listed as other-id but stored in named-a.json cannot be
  // loaded by that id.
  EXPECT_EQ(loaded.error(), "cannot read other-id: No such file or directory");
}

// The sort is newest first by the raw bytes of updated_at, taken as unsigned: a string outranks
// each of its prefixes and the empty string comes last.
TEST_F(ConversationStore, ListingIsNewestFirstComparingBytes) {
  struct Case {
    std::string id, updated_at;
  } stored[] = {
      {"morning", "2025-05-01T09:59:59.999Z"},
      {"evening", "2025-05-01T21:00:00.000Z"},
      {"day-9", "2025-05-09T00:00:00.000Z"},
      {"day-10", "2025-05-10T00:00:00.000Z"},
      {"prefix", "2025-05"},
      {"empty", ""},
      {"high-byte", "\xC3\xA9"},  // above every ASCII byte when bytes compare unsigned
      {"lower", "2025-05-01t00"},  // 't' sorts after 'T': no case folding
  };
  for (const auto& s : stored) ASSERT_TRUE(save_conversation(make_conversation(s.id, s.updated_at)));
  auto listed = read_all_conversations();
  ASSERT_TRUE(listed) << listed.error();
  // day-10 precedes day-9 because "1" is above "0" at the first differing byte; lower precedes
  // evening because 't' (0x74) is above 'T' (0x54), although its hour reads 00.
  EXPECT_THAT(ids_of(*listed),
              ElementsAre("high-byte", "day-10", "day-9", "lower", "evening", "morning", "prefix", "empty"));
}

// The sort is stable: records with equal updated_at keep the order in which the folder is read.
TEST_F(ConversationStore, EqualTimesKeepTheFolderOrder) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(save_conversation(make_conversation("same-" + std::to_string(i), "2025-01-01T00:00:00.000Z")));
  }
  ASSERT_TRUE(save_conversation(make_conversation("newest", "2025-02-01T00:00:00.000Z")));
  // The order in which the system lists the folder, which the sort must keep for equal times.
  std::vector<std::string> folder_order{"newest"};
  DIR* dir = ::opendir(folder().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Drops the 5 bytes of ".json" to get the id back.
    if (name.starts_with("same-")) folder_order.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
  auto listed = read_all_conversations();
  ASSERT_TRUE(listed);
  // "newest" leads, then the equal-time records in folder order.
  EXPECT_THAT(ids_of(*listed), ElementsAreArray(folder_order));
}

// Search matches title and message content only, ignoring case by Unicode lower-casing and
// trimming Unicode white space from the query; thinking, tool calls, role, provider and model are
// never searched, and hits come newest first.
TEST_F(ConversationStore, SearchMatchesTitleAndContentOnly) {
  Conversation titled = make_conversation("titled", "2025-01-05", "Deploy the Rocket");
  Conversation in_content = make_conversation("content", "2025-01-04", "Chat");
  in_content.messages = {message("user", "hello"), message("assistant", "The ROCKET is ready")};
  Conversation in_thinking = make_conversation("thinking", "2025-01-03", "Chat");
  StoredMessage thought = message("assistant", "no");
  thought.thinking = "rocket science";
  in_thinking.messages = {thought};
  Conversation in_tool = make_conversation("tool", "2025-01-02", "Chat");
  StoredMessage with_tool = message("assistant", "ok");
  with_tool.tool_calls = {{"rocket", "{\"rocket\":1}", "rocket output", true}};
  in_tool.messages = {with_tool};
  Conversation in_meta = make_conversation("meta", "2025-01-01", "Chat");
  in_meta.provider = "rocket";
  in_meta.model = "rocket";
  in_meta.messages = {message("rocket", "plain")};
  Conversation unicode = make_conversation("unicode", "2025-01-06", "\xC3\x89" "cole d'\xC3\xA9t\xC3\xA9");  // École d'été
  unicode.messages = {message("user", "5 \xE2\x84\xAA")};  // KELVIN SIGN, lower-cases to "k"
  for (const auto* c : {&titled, &in_content, &in_thinking, &in_tool, &in_meta, &unicode}) {
    ASSERT_TRUE(save_conversation(*c));
  }

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"rocket", {"titled", "content"}},
      {"  RoCkEt\t\n", {"titled", "content"}},
      {"the rocket", {"titled", "content"}},
      {"science", {}},
      {"rocket output", {}},
      {"\xC3\xA9" "cole", {"unicode"}},                    // "école" finds "École"
      {"\xE3\x80\x80\xC3\x89T\xC3\x89\xC2\xA0", {"unicode"}},  // ideographic space and no-break space trimmed
      {"5 k", {"unicode"}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    auto found = search_conversations(c.query);
    ASSERT_TRUE(found) << found.error();
    EXPECT_THAT(ids_of(*found), ElementsAreArray(c.ids)) << "query `" << c.query << "`";
  }

  auto all = read_all_conversations();
  ASSERT_TRUE(all);
  // A query that is blank after trimming returns every record, in the same order as the listing.
  for (std::string blank : {"", "   ", "\t\n\xE3\x80\x80"}) {
    auto found = search_conversations(blank);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *all) << "blank query `" << blank << "`";
  }
}

// The second save leaves none of the first save's messages behind.
TEST_F(ConversationStore, SaveReplacesTheWholeRecord) {
  Conversation c = make_conversation("c", "1");
  c.messages = {message("user", "one"), message("assistant", "two")};
  ASSERT_TRUE(save_conversation(c));
  c.messages = {message("user", "only")};
  c.updated_at = "2";
  ASSERT_TRUE(save_conversation(c));
  // value() would throw if the load failed, which fails the test.
  EXPECT_EQ(load_conversation("c").value(), c);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// Load errors name the id, while save errors name the full path.
TEST_F(ConversationStore, LoadAndDeleteReportFailuresWithTheId) {
  put("corrupt.json", "{\"id\":\"corrupt\"");
  auto corrupt = load_conversation("corrupt");
  ASSERT_FALSE(corrupt);
  // The parser's own detail follows this prefix.
  EXPECT_THAT(corrupt.error(), StartsWith("conversation corrupt is corrupt: "));

  put("missing-field.json", R"({"id":"m","title":"t","provider":"p","model":"m","messages":[]})");
  EXPECT_EQ(load_conversation("missing-field").error(), "conversation missing-field is corrupt: missing field `updated_at`");

  // A missing file gives the system's error text after the id.
  EXPECT_EQ(load_conversation("absent").error(), "cannot read absent: No such file or directory");

  EXPECT_TRUE(delete_conversation("absent"));  // a missing file is success
  put("present.json", conversation_text("present"));
  ASSERT_TRUE(delete_conversation("present"));
  EXPECT_FALSE(fs::exists(folder() / "present.json"));

  // A folder in place of the file can be neither replaced nor removed; it stays as it was.
  fs::create_directories(folder() / "stuck.json" / "inside");
  // The save fails, and the folder in the way stays as it was.
  auto saved = save_conversation(make_conversation("stuck", "1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cannot write " + (folder() / "stuck.json").string() + ": Is a directory");
  auto deleted = delete_conversation("stuck");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "cannot delete stuck: Is a directory");
  EXPECT_TRUE(fs::is_directory(folder() / "stuck.json" / "inside"));
}

// A plain file sits where the folder belongs, so creating it fails and every command returns that
// same error.
TEST_F(ConversationStore, FolderThatCannotBeCreatedFailsEveryCommand) {
  testing::write_text(folder(), "a file where the folder belongs");
  std::string expected = "cannot create " + folder().string() + ": Not a directory";
  EXPECT_EQ(conversations_dir().error(), expected);
  EXPECT_EQ(read_all_conversations().error(), expected);
  EXPECT_EQ(search_conversations("x").error(), expected);
  EXPECT_EQ(load_conversation("a").error(), expected);
  EXPECT_EQ(save_conversation(make_conversation("a", "1")).error(), expected);
  EXPECT_EQ(delete_conversation("a").error(), expected);
}

// A title that is not UTF-8 cannot be encoded as JSON, so the save fails before any file is
// written.
TEST_F(ConversationStore, TextThatIsNotUtf8CannotBeEncoded) {
  Conversation c = make_conversation("bad", "1", "bad \xFF title");
  auto saved = save_conversation(c);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("cannot encode: "));
  EXPECT_FALSE(fs::exists(folder() / "bad.json"));
}

}  // namespace
}  // namespace halvern
