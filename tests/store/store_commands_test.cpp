// The store's commands through the real binary's invoke mode: argument decoding, compact results
// and the messages the page shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using testing::run_invoke;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Points HOME and XDG_DATA_HOME into the temporary directory, so every run of the binary reads and
// writes its store there; the assertions below look for the store's files under data/Halvern in
// it.
std::map<std::string, std::string> env_for(const testing::TempDir& dir) {
  return {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}};
}

// The compact answer expected for conversation c-1. Members come in the order id, title, provider,
// model, updated_at, messages. The user message carries no thinking or tool_calls, because the
// save below sends a null thinking and an empty tool_calls and expects them dropped.
const std::string kStored =
    R"({"id":"c-1","title":"Plan the Trip","provider":"openai","model":"gpt-4.1","updated_at":"2025-04-02T08:00:00.000Z",)"
    R"("messages":[{"role":"user","content":"Where to?","created_at":"2025-04-02T07:59:00.000Z"},)"
    R"({"role":"assistant","content":"Lisbon.","thinking":"Warm in April.","tool_calls":[{"name":"web_search",)"
    R"("arguments":"{\"query\":\"April weather\"}","output":"sunny","ok":true}],"created_at":"2025-04-02T08:00:00.000Z"}]})";

TEST(StoreCommands, ConversationsRoundTripThroughTheBinary) {
  testing::TempDir home;
  auto env = env_for(home);
  // The page may send members the store does not keep and empty optional members; they are dropped.
  std::string sent = R"({"conversation":{"extra":1,"id":"c-1","title":"Plan the Trip","provider":"openai",)"
                     R"("model":"gpt-4.1","updated_at":"2025-04-02T08:00:00.000Z","messages":[)"
                     R"({"role":"user","content":"Where to?","thinking":null,"tool_calls":[],"created_at":"2025-04-02T07:59:00.000Z"},)"
                     R"({"role":"assistant","content":"Lisbon.","thinking":"Warm in April.","tool_calls":[{"name":"web_search",)"
                     R"("arguments":"{\"query\":\"April weather\"}","output":"sunny","ok":true}],"created_at":"2025-04-02T08:00:00.000Z"}]}})";
  // A successful save answers the JSON null followed by a newline.
  auto saved = run_invoke("save_conversation", sent, env);
  ASSERT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.out, "null\n");
  // A second conversation with an earlier updated_at; the list cases below expect it after c-1.
  auto older = run_invoke(
      "save_conversation",
      R"({"conversation":{"id":"c-0","title":"Older","provider":"local","model":"m","updated_at":"2025-04-01T00:00:00.000Z","messages":[]}})",
      env);
  ASSERT_EQ(older.exit_status, 0) << older.err;

  const std::string older_json =
      R"({"id":"c-0","title":"Older","provider":"local","model":"m","updated_at":"2025-04-01T00:00:00.000Z","messages":[]})";
  // Cases run in order against one store. A query is trimmed and matched without regard to case:
  // it matches the title ("trip") and message content ("LISBON"). Text found only in tool-call
  // arguments matches nothing, and a blank query returns everything. The second delete of c-1
  // still answers null, so deleting a missing id is not an error, and the final list shows only
  // c-0.
  struct Case {
    std::string command, args, out;
  } cases[] = {
      {"load_conversation", R"({"id":"c-1"})", kStored + "\n"},
      {"list_conversations", "{}", "[" + kStored + "," + older_json + "]\n"},
      {"search_conversations", R"({"query":"  trip "})", "[" + kStored + "]\n"},
      {"search_conversations", R"({"query":"LISBON"})", "[" + kStored + "]\n"},
      {"search_conversations", R"({"query":"april weather"})", "[]\n"},
      {"search_conversations", R"({"query":" "})", "[" + kStored + "," + older_json + "]\n"},
      {"delete_conversation", R"({"id":"c-1"})", "null\n"},
      {"delete_conversation", R"({"id":"c-1"})", "null\n"},
      {"list_conversations", "{}", "[" + older_json + "]\n"},
  };
  // Each failure message names the command and its arguments, since every case shares these two
  // expectations.
  for (const auto& c : cases) {
    auto run = run_invoke(c.command, c.args, env);
    EXPECT_EQ(run.exit_status, 0) << c.command << " " << c.args << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.command << " " << c.args;
  }
}

TEST(StoreCommands, BadArgumentsAndIdsFailWithTheirMessages) {
  testing::TempDir home;
  auto env = env_for(home);
  // Each case must fail with exit status 1 and exactly this stderr. Ids such as "../settings",
  // "a.b" and the empty one are refused as invalid. A missing member or key, or a null where a
  // string is required, yields the "invalid args" message naming the argument. An unknown id
  // surfaces the read error, and a provider of only whitespace counts as empty.
  struct Case {
    std::string command, args, err;
  } cases[] = {
      {"load_conversation", R"({"id":"../settings"})", "invalid conversation id\n"},
      {"delete_conversation", R"({"id":""})", "invalid conversation id\n"},
      {"save_conversation",
       R"({"conversation":{"id":"a.b","title":"t","provider":"p","model":"m","updated_at":"u","messages":[]}})",
       "invalid conversation id\n"},
      {"save_conversation", R"({"conversation":{"id":"a","provider":"p","model":"m","updated_at":"u","messages":[]}})",
       "invalid args `conversation` for command `save_conversation`: missing field `title`\n"},
      {"save_conversation", "{}",
       "invalid args `conversation` for command `save_conversation`: command save_conversation missing required key "
       "conversation\n"},
      {"search_conversations", R"({"query":null})",
       "invalid args `query` for command `search_conversations`: invalid type: null, expected a string\n"},
      {"load_conversation", R"({"id":"absent"})", "cannot read absent: No such file or directory\n"},
      {"set_api_key", R"({"provider":"openai"})",
       "invalid args `key` for command `set_api_key`: command set_api_key missing required key key\n"},
      {"set_api_key", R"({"provider":" \t","key":"sk-0123456789"})", "provider is empty\n"},
  };
  for (const auto& c : cases) {
    auto run = run_invoke(c.command, c.args, env);
    EXPECT_EQ(run.exit_status, 1) << c.command << " " << c.args;
    EXPECT_EQ(run.err, c.err) << c.command << " " << c.args;
  }
  // The refused ids wrote nothing: "../settings" would otherwise have landed on settings.json and
  // "a.b" on a file of its own.
  EXPECT_FALSE(std::filesystem::exists(home / "data/Halvern/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(home / "data/Halvern/a.b.json"));
}

TEST(StoreCommands, KeyCommandsWithoutASecretServiceAnswerWithItsMessages) {
  testing::TempDir home;
  auto env = env_for(home);
  // Points the session bus at a socket path that does not exist, so the Secret Service cannot be
  // reached and the key commands must take their failure path.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus-here").string();
  const std::string key = "sk-never-shown-0123456789";

  auto set = run_invoke("set_api_key", R"({"provider":"openai","key":")" + key + "\"}", env);
  EXPECT_EQ(set.exit_status, 1);
  EXPECT_THAT(set.err, StartsWith("keychain unavailable: "));
  // The key may appear in neither output stream, so the failure message must not echo the secret.
  EXPECT_THAT(set.out + set.err, Not(HasSubstr(key)));

  auto deleted = run_invoke("delete_api_key", R"({"provider":"openai"})", env);
  EXPECT_EQ(deleted.exit_status, 1);
  EXPECT_THAT(deleted.err, StartsWith("keychain unavailable: "));

  // Listing key status still succeeds without the service: each of the five providers is reported
  // with has_key false and masked null.
  auto status = run_invoke("key_status", "{}", env);
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out,
            R"([{"provider":"openai","has_key":false,"masked":null},{"provider":"anthropic","has_key":false,"masked":null},)"
            R"({"provider":"gemini","has_key":false,"masked":null},{"provider":"openrouter","has_key":false,"masked":null},)"
            R"({"provider":"local","has_key":false,"masked":null}])"
            "\n");
  // Nothing about the key reached the data directory either.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    // Every regular file under the temporary home is checked, so the key must not have been
    // written to disk as a fallback.
    if (entry.is_regular_file()) {
      EXPECT_THAT(testing::read_text(entry.path()), Not(HasSubstr(key)));
    }
  }
}

// Only the start of the catalogue and the local entry are checked: the local provider needs no
// key, unlike the first one.
TEST(StoreCommands, ListProvidersAnswersTheCatalogue) {
  testing::TempDir home;
  auto run = run_invoke("list_providers", "{}", env_for(home));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith(R"([{"id":"openai","label":"OpenAI","needs_key":true,"key_url":"https://)"));
  EXPECT_THAT(run.out, HasSubstr(R"json({"id":"local","label":"Tirro-Code (local)","needs_key":false,)json"));
}

}  // namespace
}  // namespace halvern
