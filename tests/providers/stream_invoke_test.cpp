// `halvern invoke stream_chat` as a real process against a fake local model server.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using testing::ScriptedResponse;
using testing::sse_data;

// Runs the stream_chat invoke command as a child process against a fake server and checks its
// standard output line by line.
TEST(StreamInvoke, PrintsTheEventsThenTheResult) {
  testing::FakeHttpServer server;
  // The first two deltas split the opening answer tag across events; the expected output shows
  // only "Hi" and " there", so the tag never reaches the caller.
  std::string stream = sse_data(R"({"choices":[{"delta":{"content":"<ans"}}]})") +
                       sse_data(R"({"choices":[{"delta":{"content":"wer>Hi"}}]})") +
                       sse_data(R"({"choices":[{"delta":{"content":" there"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}})") +
                       sse_data("[DONE]");
  // The stream is handed to the fake server through split_every with a size of 10, so the program
  // cannot rely on each event arriving in one read.
  server.route("/v1/chat/completions", ScriptedResponse::sse(testing::split_every(stream, 10)));
  // HOME and XDG_DATA_HOME point into this folder, so the run sees no saved settings or keys of
  // the real user.
  testing::TempDir home;
  // base_url sends the local provider to the fake server; system is null and thinking is false.
  json request = {{"provider", "local"},
                  {"model", "tirro-code-1.7b"},
                  {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})},
                  {"system", nullptr},
                  {"temperature", 0.7},
                  {"max_tokens", 64},
                  {"thinking", false},
                  {"tools", json::array({{{"name", "read_file"}, {"description", "Reads"}, {"parameters", json::object()}}})},
                  {"base_url", server.base_url() + "/v1"}};
  json args = {{"streamId", "s1"}, {"request", request}};
  auto run = testing::run_invoke("stream_chat", dump_compact(args),
                                 {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Every event is one JSON line tagged chat:event with the stream id; usage turns prompt_tokens
  // and completion_tokens into input_tokens and output_tokens, [DONE] becomes a done event, and
  // the command's own result, null, comes last.
  EXPECT_EQ(run.out,
            "{\"event\":\"chat:event\",\"payload\":{\"stream_id\":\"s1\",\"type\":\"delta\",\"text\":\"Hi\"}}\n"
            "{\"event\":\"chat:event\",\"payload\":{\"stream_id\":\"s1\",\"type\":\"delta\",\"text\":\" there\"}}\n"
            "{\"event\":\"chat:event\",\"payload\":{\"stream_id\":\"s1\",\"type\":\"usage\",\"input_tokens\":3,\"output_tokens\":2}}\n"
            "{\"event\":\"chat:event\",\"payload\":{\"stream_id\":\"s1\",\"type\":\"done\"}}\n"
            "null\n");
  ASSERT_EQ(server.requests().size(), 1u);
  // Exactly one request reached the server; its body keeps max_tokens as given, has a grammar
  // member, and carries the thinking flag as enable_thinking.
  json body = json::parse(server.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_TRUE(body.contains("grammar"));
  EXPECT_EQ(body["chat_template_kwargs"], json({{"enable_thinking", false}}));
}

// With an empty home no key is saved, so a hosted provider fails with exit status 1, nothing on
// standard output and one line on standard error.
TEST(StreamInvoke, AHostedProviderWithoutASavedKeyFails) {
  testing::TempDir home;
  auto run = testing::run_invoke(
      "stream_chat", R"({"streamId":"s1","request":{"provider":"anthropic","model":"m","messages":[]}})",
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "No API key saved for anthropic.\n");
}

}  // namespace
}  // namespace halvern
