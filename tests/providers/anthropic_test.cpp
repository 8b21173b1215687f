// The Anthropic Messages adapter: the body it builds, the request it sends, and the events it
// makes of realistic streams replayed in small pieces by a loopback fake.
#include "providers/anthropic.h"

#include <functional>

#include <gtest/gtest.h>

#include "providers/sse.h"
#include "support/adapter_run.h"
#include "support/fake_http_server.h"

namespace halvern {
namespace {

using testing::AdapterRun;
using testing::BodyStep;
using testing::expect_events;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::split_every;
using testing::stream_of;

ChatRequest make_request() {
  ChatRequest request;
  request.provider = "anthropic";
  request.model = "claude-sonnet-4-5";
  request.messages = {{"user", "Hello"}};
  return request;
}

TEST(AnthropicBody, OneRulePerCase) {
  const std::string hello = R"("messages":[{"content":"Hello","role":"user"}],"model":"claude-sonnet-4-5","stream":true)";
  struct Case {
    std::string label;
    std::function<void(ChatRequest&)> change;
    std::string body;
  } cases[] = {
      {"defaults", [](ChatRequest&) {}, "{" + hello + R"(,"max_tokens":4096,"temperature":0.699999988079071})"},
      {"system messages are dropped, empty content is sent as empty text",
       [](ChatRequest& r) { r.messages = {{"system", "S"}, {"user", "Hi"}, {"assistant", ""}}; },
       R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"},{"content":"","role":"assistant"}],)"
       R"("model":"claude-sonnet-4-5","stream":true,"temperature":0.699999988079071})"},
      {"other roles pass unchanged",
       [](ChatRequest& r) { r.messages = {{"tool", "out"}}; },
       R"({"max_tokens":4096,"messages":[{"content":"out","role":"tool"}],)"
       R"("model":"claude-sonnet-4-5","stream":true,"temperature":0.699999988079071})"},
      {"a blank system text is not sent", [](ChatRequest& r) { r.system = " \n\t\r\n "; },
       "{" + hello + R"(,"max_tokens":4096,"temperature":0.699999988079071})"},
      {"a system text is sent unchanged", [](ChatRequest& r) { r.system = "  Be brief.\n"; },
       "{" + hello + R"(,"max_tokens":4096,"system":"  Be brief.\n","temperature":0.699999988079071})"},
      {"temperature widened from 32 bits", [](ChatRequest& r) { r.temperature = 0.2f; },
       "{" + hello + R"(,"max_tokens":4096,"temperature":0.20000000298023224})"},
      {"a temperature that is not finite is null", [](ChatRequest& r) { r.temperature = 1e30f * 1e30f; },
       "{" + hello + R"(,"max_tokens":4096,"temperature":null})"},
      {"thinking with 4096: budget 2048, no temperature",
       [](ChatRequest& r) {
         r.thinking = true;
         r.temperature = 0.2f;
       },
       "{" + hello + R"(,"max_tokens":4096,"thinking":{"budget_tokens":2048,"type":"enabled"}})"},
      {"thinking with 1000: budget 1024, max_tokens 2048",
       [](ChatRequest& r) {
         r.thinking = true;
         r.max_tokens = 1000;
       },
       "{" + hello + R"(,"max_tokens":2048,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"thinking with 2049: budget 1024, max_tokens 2049",
       [](ChatRequest& r) {
         r.thinking = true;
         r.max_tokens = 2049;
       },
       "{" + hello + R"(,"max_tokens":2049,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"thinking with 2050: budget 1025, max_tokens 2050",
       [](ChatRequest& r) {
         r.thinking = true;
         r.max_tokens = 2050;
       },
       "{" + hello + R"(,"max_tokens":2050,"thinking":{"budget_tokens":1025,"type":"enabled"}})"},
      {"thinking with the largest limit does not overflow",
       [](ChatRequest& r) {
         r.thinking = true;
         r.max_tokens = 4294967295u;
       },
       "{" + hello + R"(,"max_tokens":4294967295,"thinking":{"budget_tokens":2147483647,"type":"enabled"}})"},
      {"thinking with 0", [](ChatRequest& r) {
         r.thinking = true;
         r.max_tokens = 0;
       },
       "{" + hello + R"(,"max_tokens":2048,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"tools carry their schema as input_schema",
       [](ChatRequest& r) {
         r.tools = {{"read_file", "Reads a file", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
                    {"list_files", "", json()}};
       },
       "{" + hello + R"(,"max_tokens":4096,"temperature":0.699999988079071,"tools":[)"
       R"({"description":"Reads a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read_file"},)"
       R"({"description":"","input_schema":null,"name":"list_files"}]})"},
  };
  for (const auto& c : cases) {
    ChatRequest request = make_request();
    c.change(request);
    EXPECT_EQ(build_anthropic_request_body(request), json::parse(c.body)) << c.label;
  }
}

TEST(AnthropicBody, ThinkingBudget) {
  EXPECT_EQ(anthropic_thinking_budget(4096), 2048u);
  EXPECT_EQ(anthropic_thinking_budget(1000), 1024u);
  EXPECT_EQ(anthropic_thinking_budget(2049), 1024u);
  EXPECT_EQ(anthropic_thinking_budget(2050), 1025u);
  EXPECT_EQ(anthropic_thinking_budget(0), 1024u);
}

AdapterRun run_anthropic(const ChatRequest& request, const std::string& key, const std::string& base_url) {
  return testing::run_adapter([&](const EventSender& events) { return stream_anthropic(request, key, base_url, events, {}); });
}

TEST(AnthropicAdapter, PostsToMessagesWithTheKeyAndVersionHeaders) {
  FakeHttpServer server;
  server.route("/v1/messages", stream_of({R"({"type":"message_stop"})"}, 100));
  ChatRequest request = make_request();
  request.system = "Be brief.";
  request.thinking = true;
  auto run = run_anthropic(request, "sk-ant-api03-KEY_123", server.base_url() + "//");
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  expect_events(run.events, {ChatEvent::done()}, "empty stream");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-api03-KEY_123");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"max_tokens":4096,"messages":[{"content":"Hello","role":"user"}],"model":"claude-sonnet-4-5",)"
                        R"("stream":true,"system":"Be brief.","thinking":{"budget_tokens":2048,"type":"enabled"}})"));
}

// "event:" and "data:" lines as the Messages API writes them.
std::string sse_event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A stream with thinking, text, two tool_use blocks started out of index order with their input
// split across pieces, a ping, usage and the closing events.
const std::string kRichStream =
    sse_event("message_start",
              R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],)"
              R"("model":"claude-sonnet-4-5","stop_reason":null,"usage":{"input_tokens":472,"output_tokens":2}}})") +
    sse_event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
    sse_event("ping", R"({"type": "ping"})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants"}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" a file read."}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM"}})") +
    sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    sse_event("content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"I'll read "}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"both files \u00e9."}})") +
    sse_event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    sse_event("content_block_start",
              R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_03","name":"list_files","input":{}}})") +
    sse_event("content_block_start",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_02","name":"read_file","input":{}}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \".\"}"}})") +
    sse_event("content_block_delta",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"th\": \"a.txt\"}"}})") +
    sse_event("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    sse_event("content_block_stop", R"({"type":"content_block_stop","index":3})") +
    sse_event("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}})") +
    sse_event("message_stop", R"({"type":"message_stop"})");

TEST(AnthropicAdapter, TurnsARealisticStreamIntoEventsWhateverThePieceSize) {
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, kRichStream.size()}) {
    FakeHttpServer server;
    server.route("/v1/messages", ScriptedResponse::sse(split_every(kRichStream, piece)));
    auto run = run_anthropic(make_request(), "k", server.base_url());
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    expect_events(run.events,
                  {ChatEvent::thinking("The user wants"), ChatEvent::thinking(" a file read."), ChatEvent::delta("I'll read "),
                   ChatEvent::delta("both files \xC3\xA9."), ChatEvent::usage(0, 89),
                   ChatEvent::tool_call("toolu_02", "read_file", R"({"path": "a.txt"})"),
                   ChatEvent::tool_call("toolu_03", "list_files", R"({"path": "."})"), ChatEvent::done()},
                  "piece " + std::to_string(piece));
  }
}

TEST(AnthropicAdapter, SmallStreamCases) {
  auto start_tool = [](std::string index, std::string block) {
    return R"({"type":"content_block_start","index":)" + index + R"(,"content_block":)" + block + "}";
  };
  auto input = [](std::string index, std::string piece) {
    return R"({"type":"content_block_delta","index":)" + index + R"(,"delta":{"type":"input_json_delta","partial_json":)" +
           piece + "}}";
  };
  auto text = [](std::string value) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + value + "}}";
  };
  auto stop = [](std::string reason) {
    return R"({"type":"message_delta","delta":{"stop_reason":")" + reason + R"("},"usage":{"output_tokens":5}})";
  };
  auto usage = [](std::string output) {
    return R"({"type":"message_delta","delta":{},"usage":{"output_tokens":)" + output + "}}";
  };
  struct Case {
    std::string label;
    std::vector<std::string> payloads;
    std::vector<ChatEvent> events;
  } cases[] = {
      {"input for an index with no started tool_use changes nothing",
       {input("1", R"("{\"a\":1}")"), start_tool("0", R"({"type":"tool_use","id":"t0","name":"f"})"), input("1", R"("x")")},
       {ChatEvent::tool_call("t0", "f", "{}"), ChatEvent::done()}},
      {"a tool_use without id gets a toolu_ id; without input the arguments are {}",
       {start_tool("0", R"({"type":"tool_use","name":"read_file"})")},
       {ChatEvent::tool_call("toolu_*", "read_file", "{}"), ChatEvent::done()}},
      {"a tool_use without a name is dropped; ids and names that are not strings count as empty",
       {start_tool("0", R"({"type":"tool_use","id":"t0","name":""})"), start_tool("1", R"({"type":"tool_use","id":7,"name":"g"})"),
        start_tool("2", R"({"type":"tool_use","id":"t2","name":["h"]})")},
       {ChatEvent::tool_call("toolu_*", "g", "{}"), ChatEvent::done()}},
      {"a block started again at the same index replaces the pending call",
       {start_tool("4", R"({"type":"tool_use","id":"old","name":"f"})"), input("4", R"("{\"x\":")"),
        start_tool("4", R"({"type":"tool_use","id":"new","name":"g"})"), input("4", R"("{}")")},
       {ChatEvent::tool_call("new", "g", "{}"), ChatEvent::done()}},
      {"an index that is absent, negative or fractional is 0",
       {R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"a","name":"f"}})", input("-1", R"("{\"k\"")"),
        input("0.5", R"(":1")"), input("1.0", R"("}")")},
       {ChatEvent::tool_call("a", "f", R"({"k":1})"), ChatEvent::done()}},
      {"a text block start is not a tool call", {start_tool("0", R"({"type":"text","text":"ignored"})")}, {ChatEvent::done()}},
      {"texts are queued exactly as received, empty included",
       {text(R"("  two  spaces ")"), text(R"("")"), text("5"),
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\n"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","text":"wrong member"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","text":"x"}})",
        R"({"type":"content_block_delta","index":0})"},
       {ChatEvent::delta("  two  spaces "), ChatEvent::delta(""), ChatEvent::thinking("\n"), ChatEvent::done()}},
      {"usage only for an output count above 0",
       {usage("0"), usage("-4"), usage("3.0"), usage("\"9\""), usage("12"), R"({"type":"message_delta","delta":{}})"},
       {ChatEvent::usage(0, 12), ChatEvent::done()}},
      {"an error payload mid-stream; reading goes on but nothing after it reaches the page",
       {text(R"("partial")"), R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", text(R"("late")")},
       {ChatEvent::delta("partial"), ChatEvent::error("Overloaded"), ChatEvent::delta("late"), ChatEvent::done()}},
      {"an error payload without a string message",
       {R"({"type":"error","error":{"type":"api_error"}})", R"({"type":"error","error":{"message":""}})",
        R"({"type":"error"})"},
       {ChatEvent::error("unknown error"), ChatEvent::error(""), ChatEvent::error("unknown error"), ChatEvent::done()}},
      // The token limit: a cut answer keeps its text and says so at its end; a tool call whose
      // input it cut, or an answer with nothing in it, ends as an error that says what to change.
      {"an answer cut at the token limit ends marked truncated",
       {text(R"("half")"), stop("max_tokens")}, {ChatEvent::delta("half"), ChatEvent::usage(0, 5), ChatEvent::done(true)}},
      {"a tool call whose input the limit cut is an error",
       {text(R"("Reading.")"), start_tool("1", R"({"type":"tool_use","id":"t1","name":"read_file"})"),
        input("1", R"("{\"path\": \"a.t")"), stop("max_tokens")},
       {ChatEvent::delta("Reading."), ChatEvent::usage(0, 5), ChatEvent::error(std::string(kTokenLimitToolCallMessage)),
        ChatEvent::done(true)}},
      {"a tool call whose input was whole before the limit is kept",
       {start_tool("0", R"({"type":"tool_use","id":"t0","name":"f"})"), input("0", R"("{}")"), stop("max_tokens")},
       {ChatEvent::usage(0, 5), ChatEvent::tool_call("t0", "f", "{}"), ChatEvent::done(true)}},
      {"the limit reached before anything was written is an error",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})", stop("max_tokens")},
       {ChatEvent::thinking("hmm"), ChatEvent::usage(0, 5), ChatEvent::error(std::string(kTokenLimitEmptyMessage)),
        ChatEvent::done(true)}},
      {"any other stop reason is a plain end", {text(R"("whole")"), stop("end_turn")},
       {ChatEvent::delta("whole"), ChatEvent::usage(0, 5), ChatEvent::done()}},
      {"payloads that are not JSON or have no string type are skipped",
       {"not json", R"({"type":7,"delta":{"type":"text_delta","text":"x"}})", R"(["content_block_delta"])", "[DONE]",
        R"({"type":"message_stop"})"},
       {ChatEvent::done()}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("/v1/messages", stream_of(c.payloads, 5));
    auto run = run_anthropic(make_request(), "k", server.base_url());
    ASSERT_TRUE(run.outcome) << c.label;
    expect_events(run.events, c.events, c.label);
  }
}

TEST(AnthropicAdapter, ErrorStatusesGiveOneErrorEventAndNoDone) {
  struct Case {
    ScriptedResponse response;
    std::string message;
  } cases[] = {
      {ScriptedResponse::fixed(401, "application/json",
                               R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "Authentication failed (401). Check the API key in Settings.\n\ninvalid x-api-key"},
      {ScriptedResponse::fixed(529, "application/json", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "The provider had a server error (529). This is not your configuration.\n\nOverloaded"},
      {ScriptedResponse::fixed(400, "application/json",
                               R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: Field required"}})"),
       "Request failed (400).\n\nmax_tokens: Field required"},
      {ScriptedResponse::fixed(404, "text/plain", "no such model"),
       "Model or endpoint not found (404). The model id may have changed.\n\nno such model"},
      // An error body that breaks off counts as empty.
      {ScriptedResponse::fixed(429, "application/json", R"({"error":{"message":"slow"}})").then(BodyStep::cut()),
       "Rate limited (429). Wait a moment and try again.\n\n"},
  };
  cases[4].response.declared_length = 1000;
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("/v1/messages", c.response);
    auto run = run_anthropic(make_request(), "k", server.base_url());
    ASSERT_TRUE(run.outcome) << c.message;
    expect_events(run.events, {ChatEvent::error(c.message)}, c.message);
  }
}

TEST(AnthropicAdapter, ACutBodyQueuesStreamInterruptedAndLosesPendingToolCalls) {
  FakeHttpServer server;
  std::string before = sse_event("content_block_delta",
                                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})") +
                       sse_event("content_block_start",
                                 R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f"}})") +
                       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"ind";
  server.route("/v1/messages", ScriptedResponse::sse(split_every(before, 11)).then(BodyStep::cut()));
  auto run = run_anthropic(make_request(), "k", server.base_url());
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], ChatEvent::delta("par"));
  EXPECT_EQ(run.events[1].type, ChatEvent::Type::error);
  EXPECT_TRUE(run.events[1].text.starts_with("stream interrupted: ")) << run.events[1].text;
}

TEST(AnthropicAdapter, NoResponseFailsWithoutQueuingAnything) {
  auto run = run_anthropic(make_request(), "k", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "request failed before any response");
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace halvern
