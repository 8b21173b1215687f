// The OpenAI-compatible adapter: the body it builds, the request it sends, and the events it
// makes of realistic streams replayed in small pieces by a loopback fake.
#include "providers/openai.h"

#include <regex>

#include <gtest/gtest.h>

#include "providers/local_tools.h"
#include "providers/sse.h"
#include "support/adapter_run.h"
#include "support/fake_http_server.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::BodyStep;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::sse_data;
using testing::split_every;
using testing::stream_of;

// The same id pattern as the local tool tests, used for ids the adapter generates.
const std::regex kCallId("call_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Three alternating turns with no system text, tools or thinking; each test sets those fields as
// it needs.
ChatRequest make_request(std::string provider) {
  ChatRequest request;
  request.provider = std::move(provider);
  request.model = "test-model";
  request.messages = {{"user", "Hello"}, {"assistant", "Hi"}, {"user", "Read a.txt"}};
  return request;
}

// Two specs with different schemas; only the first one's function form is compared in full.
std::vector<ToolSpec> two_tools() {
  return {{"read_file", "Reads a file", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
          {"write_file", "Writes a file", json::parse(R"({"type":"object"})")}};
}

TEST(OpenAiBody, SelfHostedWithoutToolsAsksForThinkingThroughTheTemplate) {
  ChatRequest request = make_request("local");
  request.thinking = true;
  request.system = "Be brief.";
  // A self-hosted base with thinking on and no tools gets enable_thinking true in
  // chat_template_kwargs. Keys come out sorted, and the system text goes first as its own message.
  // max_tokens and temperature were not set, so 4096 and the float 0.7, printed at double
  // precision, are what an untouched request sends.
  EXPECT_EQ(dump_compact(build_openai_request_body(request, "http://127.0.0.1:8973/v1")),
            R"({"chat_template_kwargs":{"enable_thinking":true},"max_tokens":4096,"messages":[)"
            R"({"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"},)"
            R"({"content":"Hi","role":"assistant"},{"content":"Read a.txt","role":"user"}],)"
            R"("model":"test-model","stream":true,"temperature":0.699999988079071})");
}

TEST(OpenAiBody, WhatEachEndpointClassGets) {
  struct Case {
    std::string label;
    std::string base_url;
    bool tools, thinking;
    std::optional<bool> enable_thinking;  // nothing: no chat_template_kwargs
    bool grammar, function_tools;
  } cases[] = {
      {"self-hosted with tools", "http://127.0.0.1:8973/v1", true, true, false, true, false},
      {"self-hosted without tools", "http://127.0.0.1:8973/v1", false, false, false, false, false},
      {"openai with tools", "https://api.openai.com/v1", true, true, std::nullopt, false, true},
      {"openai without tools", "https://api.openai.com/v1", false, true, std::nullopt, false, false},
      {"openrouter with tools", "https://openrouter.ai/api/v1", true, false, std::nullopt, false, true},
      {"a local base naming a hosted service", "http://127.0.0.1:1/api.openai.com/v1", true, false, std::nullopt, false,
       true},
  };
  // A row gives: tools, thinking, expected enable_thinking, grammar, function tools. Self-hosted
  // bases get a grammar in place of function tools, and with tools they send enable_thinking false
  // even though thinking was asked. Hosted bases get no chat_template_kwargs, and get function
  // tools only when tools exist.
  for (const auto& c : cases) {
    ChatRequest request = make_request("local");
    if (c.tools) request.tools = two_tools();
    request.thinking = c.thinking;
    json body = build_openai_request_body(request, c.base_url);
    EXPECT_EQ(body.contains("chat_template_kwargs"), c.enable_thinking.has_value()) << c.label;
    if (c.enable_thinking) {
      EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], *c.enable_thinking) << c.label;
    }
    EXPECT_EQ(body.contains("grammar"), c.grammar) << c.label;
    if (c.grammar) {
      EXPECT_EQ(body["grammar"], build_tool_grammar(request.tools)) << c.label;
    }
    EXPECT_EQ(body.contains("tools"), c.function_tools) << c.label;
    if (c.function_tools) {
      // Each spec is wrapped as type function with name, description and parameters; the count
      // covers the second spec.
      EXPECT_EQ(dump_compact(body["tools"][0]),
                R"({"function":{"description":"Reads a file","name":"read_file","parameters":)"
                R"({"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"})")
          << c.label;
      EXPECT_EQ(body["tools"].size(), 2u) << c.label;
    }
  }
}

TEST(OpenAiBody, SystemTemperatureAndTokens) {
  ChatRequest request = make_request("openai");
  request.system = " \n\t ";
  request.temperature = 1e30f * 1e30f;  // infinite
  request.max_tokens = 0;
  json body = build_openai_request_body(request, "https://api.openai.com/v1");
  EXPECT_EQ(body["messages"].size(), 3u);  // a blank system text sends no system message
  // A temperature that is not finite is sent as JSON null instead of a number.
  EXPECT_TRUE(body["temperature"].is_null());
  // A zero token limit is passed through, not replaced by the default.
  EXPECT_EQ(body["max_tokens"], 0);
  request.system = "  keep  ";
  request.temperature = 1.0f;
  body = build_openai_request_body(request, "https://api.openai.com/v1");
  // A system text that is not blank is sent as is, with its outer spaces kept, so blankness only
  // decides whether a system message is sent.
  EXPECT_EQ(dump_compact(body["messages"][0]), R"({"content":"  keep  ","role":"system"})");
  // 1.0f is exact in double, so it prints as 1.0 without the widening digits that 0.7 showed.
  EXPECT_EQ(dump_compact(body["temperature"]), "1.0");
}

// Only a hosted name appearing anywhere in the URL matters. One placed in the path of a loopback
// URL still counts, while a domain with a different suffix does not.
TEST(OpenAiBody, HostedEndpointsAreFoundBySubstring) {
  EXPECT_TRUE(is_hosted_endpoint("https://api.openai.com/v1"));
  EXPECT_TRUE(is_hosted_endpoint("https://openrouter.ai/api/v1"));
  EXPECT_TRUE(is_hosted_endpoint("http://127.0.0.1:9/openrouter.ai/"));
  EXPECT_FALSE(is_hosted_endpoint("http://127.0.0.1:8973/v1"));
  EXPECT_FALSE(is_hosted_endpoint("https://api.openai.example/v1"));
}

// Wraps the adapter call so the support runner can collect its outcome and the events it sent;
// http options default to empty.
testing::AdapterRun run_adapter(const ChatRequest& request, const std::string& key, const std::string& base_url,
                                const net::HttpOptions& http = {}) {
  return testing::run_adapter(
      [&](const EventSender& events) { return stream_openai_compatible(request, key, base_url, events, http); });
}

TEST(OpenAiAdapter, SendsTheRequestToChatCompletionsWithItsHeaders) {
  FakeHttpServer server;
  server.route("/v1/chat/completions", stream_of({"[DONE]"}, 100));
  server.route("/openrouter.ai/v1/chat/completions", stream_of({"[DONE]"}, 100));
  ChatRequest request = make_request("local");

  // Trailing slashes on the base are dropped before /chat/completions is appended, as the first
  // request's path shows. The empty key sends no authorization header.
  auto local = run_adapter(request, "", server.base_url() + "/v1//");
  ASSERT_TRUE(local.outcome) << local.outcome.error();
  // The openrouter.ai text in the path makes this base hosted, so it gets the bearer token plus
  // the title and referer headers.
  auto hosted = run_adapter(request, "sk-test", server.base_url() + "/openrouter.ai/v1");
  ASSERT_TRUE(hosted.outcome) << hosted.outcome.error();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].header("x-title"));
  // The body sent is exactly the compact dump that the builder gives for the same request and
  // base.
  EXPECT_EQ(requests[0].body, dump_compact(build_openai_request_body(request, server.base_url() + "/v1//")));

  EXPECT_EQ(requests[1].path, "/openrouter.ai/v1/chat/completions");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[1].header("x-title"), "Halvern");
  EXPECT_EQ(requests[1].header("http-referer"), "https://halvern.app");
}

// A realistic stream: reasoning, text, tool-call fragments out of index order, usage, noise.
const std::vector<std::string> kRichStream = {
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
    R"({"choices":[{"index":0,"delta":{"reasoning":"Let me","reasoning_content":"think"}}]})",
    R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
    "this is not JSON",
    R"({"object":"no choices here"})",
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6}})",
    R"({"choices":[{"index":0,"delta":{"content":"lo \u00e9"}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"write_","arguments":"{\"pa"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read_file","arguments":""}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"name":"file","arguments":"th\":1}"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{\"orphan\":1}"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":3,"function":{"name":"list_files"}}]}}]})",
    R"({"choices":[{"index":0,"delta":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":-3}})",
    R"({"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":0,"completion_tokens":0}})",
    "[DONE]",
};

TEST(OpenAiAdapter, TurnsARealisticStreamIntoEventsWhateverThePieceSize) {
  // Piece sizes from one byte up to more than the whole stream check that event framing does not
  // depend on how reads split.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{100000}}) {
    FakeHttpServer server;
    server.route("/v1/chat/completions", stream_of(kRichStream, piece));
    auto run = run_adapter(make_request("openai"), "k", server.base_url() + "/v1");
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    ASSERT_EQ(run.events.size(), 9u) << "piece " << piece;
    // reasoning and reasoning_content in the same delta each give a thinking event, with reasoning
    // first.
    EXPECT_EQ(run.events[0], ChatEvent::thinking("Let me"));
    EXPECT_EQ(run.events[1], ChatEvent::thinking("think"));
    // The empty first content, the non-JSON line and the chunk without choices give nothing.
    EXPECT_EQ(run.events[2], ChatEvent::delta("Hel"));
    EXPECT_EQ(run.events[3], ChatEvent::delta("lo \xC3\xA9"));
    // Usage comes out once, after the text and before the tool calls. It uses prompt 10 from the
    // finish chunk, with the negative completion count shown as 0. The empty-choices usage and the
    // later 0/0 usage do not replace it.
    EXPECT_EQ(run.events[4], ChatEvent::usage(10, 0));
    // Tool calls come out by index, not by arrival, so index 0 precedes index 1. Fragments of one
    // index are concatenated: write_ plus file, and {"pa plus th":1}.
    EXPECT_EQ(run.events[5], ChatEvent::tool_call("call_a", "read_file", "{}"));
    EXPECT_EQ(run.events[6], ChatEvent::tool_call("call_b", "write_file", "{\"path\":1}"));
    // Index 2 never got a name and is dropped; index 3 never got an id and gets one.
    EXPECT_EQ(run.events[7].type, ChatEvent::Type::tool_call);
    EXPECT_EQ(run.events[7].name, "list_files");
    // Index 3 got no arguments, so they stay empty instead of becoming {}.
    EXPECT_EQ(run.events[7].arguments, "");
    EXPECT_TRUE(std::regex_match(run.events[7].id, kCallId)) << run.events[7].id;
    EXPECT_EQ(run.events[8], ChatEvent::done());
  }
}

TEST(OpenAiAdapter, SmallStreamCases) {
  struct Case {
    std::string label;
    std::vector<std::string> payloads;
    std::vector<ChatEvent> events;
  } cases[] = {
      {"ends without DONE", {R"({"choices":[{"delta":{"content":"a"}}]})"}, {ChatEvent::delta("a"), ChatEvent::done()}},
      {"DONE does not end the stream",
       {"[DONE]", R"({"choices":[{"delta":{"content":"late"}}]})"},
       {ChatEvent::delta("late"), ChatEvent::done()}},
      {"empty content gives no delta", {R"({"choices":[{"delta":{"content":""}}]})"}, {ChatEvent::done()}},
      {"usage needs choices", {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"}, {ChatEvent::done()}},
      {"usage of a chunk with choices", {R"({"choices":[{}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
       {ChatEvent::usage(3, 4), ChatEvent::done()}},
      {"choices that are not an array", {R"({"choices":{"delta":{"content":"x"}}})"}, {ChatEvent::done()}},
      {"a fragment without index is index 0 and an empty id replaces",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"a"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"","function":{"arguments":"{}"}}]}}]})"},
       {ChatEvent::tool_call("", "a", "{}"), ChatEvent::done()}},
      {"nothing at all", {}, {ChatEvent::done()}},
  };
  // Payloads after [DONE] still produce events, and done comes only when the body ends. A fragment
  // with index -1 merges into index 0, and its empty id replaces "x", so the call ends up with a
  // generated id.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("/v1/chat/completions", stream_of(c.payloads, 5));
    auto run = run_adapter(make_request("local"), "", server.base_url() + "/v1");
    ASSERT_TRUE(run.outcome) << c.label;
    ASSERT_EQ(run.events.size(), c.events.size()) << c.label;
    for (size_t i = 0; i < c.events.size(); ++i) {
      // An expected tool call with an empty id means a generated one: the real id is matched
      // against the pattern and cleared before the whole event is compared.
      if (c.events[i].type == ChatEvent::Type::tool_call && c.events[i].id.empty()) {
        EXPECT_TRUE(std::regex_match(run.events[i].id, kCallId)) << c.label;
        run.events[i].id.clear();
      }
      EXPECT_EQ(run.events[i], c.events[i]) << c.label << " event " << i;
    }
  }
}

// One chunk whose first choice carries only content text.
std::string content_chunk(std::string_view text) {
  return dump_compact(json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}});
}

// The delta is an empty object, so the chunk adds no content and only sets the finish reason.
std::string finish_chunk(std::string_view reason) {
  return dump_compact(json{{"choices", json::array({json{{"delta", json::object()}, {"finish_reason", reason}}})}});
}

// One tool-call fragment at index 0 with id, name and argument text all in the same chunk.
std::string fragment_chunk(std::string_view id, std::string_view name, std::string_view arguments) {
  json fragment = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return dump_compact(json{{"choices", json::array({json{{"delta", json{{"tool_calls", json::array({fragment})}}}}})}});
}

// A cut answer keeps its text and says so at its end; a tool call the limit cut, or an answer with
// nothing in it, ends as an error that says what to change. An error object in the stream ends it
// with the provider's message, the key hidden.
TEST(OpenAiAdapter, TokenLimitAndErrorsInTheStream) {
  const std::string key = "sk-or-v1-secret-key-0123";
  struct Case {
    std::string label;
    std::vector<std::string> payloads;
    std::vector<ChatEvent> events;
  } cases[] = {
      {"text cut at the limit", {content_chunk("Hel"), content_chunk("lo"), finish_chunk("length")},
       {ChatEvent::delta("Hel"), ChatEvent::delta("lo"), ChatEvent::done(true)}},
      {"a finish for another reason", {content_chunk("Hello"), finish_chunk("stop")},
       {ChatEvent::delta("Hello"), ChatEvent::done()}},
      {"a tool call whose arguments the limit cut", {fragment_chunk("c1", "read_file", R"({"path":"a.t)"), finish_chunk("length")},
       {ChatEvent::error(std::string(kTokenLimitToolCallMessage)), ChatEvent::done(true)}},
      {"a tool call whose arguments were whole before the limit", {fragment_chunk("c1", "f", "{}"), finish_chunk("length")},
       {ChatEvent::tool_call("c1", "f", "{}"), ChatEvent::done(true)}},
      {"the limit reached with only reasoning written",
       {R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})", finish_chunk("length")},
       {ChatEvent::thinking("hmm"), ChatEvent::error(std::string(kTokenLimitEmptyMessage)), ChatEvent::done(true)}},
      {"an error object under a success status",
       {content_chunk("par"), R"({"error":{"message":"Upstream failed for key )" + key + R"(","code":502}})", content_chunk("late")},
       {ChatEvent::delta("par"), ChatEvent::error("Upstream failed for key [hidden]"), ChatEvent::delta("late"), ChatEvent::done()}},
      {"an error object without a message", {R"({"error":{"code":500}})"}, {ChatEvent::error("unknown error"), ChatEvent::done()}},
  };
  // done(true) marks the token limit. Arguments like {"path":"a.t are not valid JSON and become
  // the token-limit error, while {} still runs. The key passed to the adapter is replaced by
  // [hidden] in the provider's message, and the later content chunk still arrives as a delta.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("/v1/chat/completions", stream_of(c.payloads, 5));
    auto run = run_adapter(make_request("openrouter"), key, server.base_url() + "/v1");
    ASSERT_TRUE(run.outcome) << c.label;
    EXPECT_EQ(run.events, c.events) << c.label;
  }
}

TEST(OpenAiAdapter, ErrorStatusesGiveOneErrorEventAndNoDone) {
  std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" + std::string(1000, 'z');
  struct Case {
    ScriptedResponse response;
    std::string message;
  } cases[] = {
      {ScriptedResponse::fixed(401, "application/json", R"({"error":{"message":"bad key","type":"auth"}})"),
       "Authentication failed (401). Check the API key in Settings.\n\nbad key"},
      {ScriptedResponse::fixed(502, "text/html", html),
       "The provider had a server error (502). This is not your configuration.\n\n" + html.substr(0, 300)},
      {ScriptedResponse::fixed(404, "text/plain", ""),
       "Model or endpoint not found (404). The model id may have changed.\n\n"},
      // An error body that breaks off counts as empty.
      {ScriptedResponse::fixed(429, "application/json", R"({"error":{"message":"slow"}})").then(BodyStep::cut()),
       "Rate limited (429). Wait a moment and try again.\n\n"},
  };
  // Declares 1000 body bytes but sends fewer before the cut, so reading the body fails and the
  // message gets an empty detail.
  cases[3].response.declared_length = 1000;
  // Each status gets its own lead sentence, then a blank line and the detail. The detail is the
  // JSON error message when there is one, otherwise the raw body cut to its first 300 bytes.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route("/v1/chat/completions", c.response);
    auto run = run_adapter(make_request("openai"), "k", server.base_url() + "/v1");
    ASSERT_TRUE(run.outcome) << c.message;
    // A failed status yields only the error event with no done after it, while the run outcome
    // itself still succeeds.
    ASSERT_EQ(run.events.size(), 1u) << c.message;
    EXPECT_EQ(run.events[0], ChatEvent::error(c.message));
  }
}

TEST(OpenAiAdapter, NoResponseFailsWithoutQueuingAnything) {
  auto run = run_adapter(make_request("local"), "",
                         "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1");
  // With no response at all, the run itself fails and queues no events, unlike a failure after a
  // response.
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "request failed before any response");
  EXPECT_TRUE(run.events.empty());

  testing::RawTcpServer closes_at_once("");
  run = run_adapter(make_request("local"), "", closes_at_once.base_url() + "/v1");
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "request failed before any response");
}

TEST(OpenAiAdapter, ABodyBrokenAfterSuccessQueuesStreamInterruptedThenEnds) {
  FakeHttpServer server;
  // The third event breaks off mid-JSON without a blank line, so it never completes and gives no
  // delta.
  server.route("/v1/chat/completions",
               ScriptedResponse::sse({sse_data(R"({"choices":[{"delta":{"content":"par"}}]})"),
                                      sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"),
                                      "data: {\"choices\":[{\"delta\":{\"content\":\"ti"})
                   .then(BodyStep::cut()));
  auto run = run_adapter(make_request("openai"), "k", server.base_url() + "/v1");
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.events.size(), 4u);
  EXPECT_EQ(run.events[0], ChatEvent::delta("par"));
  // Only the fixed prefix is checked; the text after it is not pinned down.
  EXPECT_EQ(run.events[1].type, ChatEvent::Type::error);
  EXPECT_TRUE(run.events[1].text.starts_with("stream interrupted: ")) << run.events[1].text;
  // The end steps follow the error; the stream task delivers nothing after it.
  EXPECT_EQ(run.events[2], ChatEvent::tool_call("c", "f", ""));
  EXPECT_EQ(run.events[3], ChatEvent::done());
}

TEST(OpenAiAdapter, AnEventThatNeverEndsIsCutAtTheBound) {
  FakeHttpServer server;
  auto never = std::make_shared<testing::Gate>();
  // Opens a data line and then sends kMaxUnfinishedSseEvent more bytes without ending it, so the
  // buffered event passes the bound. The gate is never opened, so the server would otherwise hold
  // the connection.
  std::string endless = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(kMaxUnfinishedSseEvent, 'x');
  server.route("/v1/chat/completions",
               ScriptedResponse::sse({sse_data(R"({"choices":[{"delta":{"content":"ok"}}]})")})
                   .then(BodyStep::send(endless))
                   .then(BodyStep::wait_for(never)));
  auto run = run_adapter(make_request("local"), "", server.base_url() + "/v1");
  ASSERT_TRUE(run.outcome);
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], ChatEvent::delta("ok"));
  EXPECT_EQ(run.events[1], ChatEvent::error("stream interrupted: an event grew past 16 MiB without ending"));
  // After the error the adapter drops the connection, which the server sees as the client going
  // away.
  EXPECT_TRUE(server.wait_for_client_gone());
}

TEST(OpenAiAdapter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  FakeHttpServer server;
  server.route("/v1/chat/completions",
               ScriptedResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF", "b\"}}]}\n\n"}));
  auto run = run_adapter(make_request("local"), "", server.base_url() + "/v1");
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], ChatEvent::delta("a\xEF\xBF\xBD" "b"));
}


TEST(OpenAiAdapter, SelfHostedToolsAreReadThroughTheTextProtocol) {
  struct Case {
    std::string label;
    std::vector<std::string> contents;
    std::vector<std::string> expected;  // type:text, tool calls as tool_call:name args
  } cases[] = {
      {"tool call", {"<tool_", "call>{\"name\":\"read_file\",", "\"arguments\":{\"path\":\"a.txt\"}}</tool_", "call>"},
       {"tool_call:read_file {\"path\":\"a.txt\"}", "done"}},
      {"answer", {"<ans", "wer>Hel", "lo"}, {"delta:Hel", "delta:lo", "done"}},
      {"unfinished prefix", {"<ans"}, {"delta:<ans", "done"}},
      {"bad tool call", {"<tool_call>{\"name\":\"\"}</tool_call>"},
       {std::string("error:") + std::string(kInvalidToolCallMessage), "done"}},
      // One token per piece, as a self-hosted server streams: no split tag reaches the page.
      {"answer in single tokens", {"<", "answer", ">", "Hi", "</", "answer", ">"}, {"delta:Hi", "done"}},
      {"tool call cut at the token limit", {"<tool_call>", "{\"name\":\"read_file\",\"argu", "#length"},
       {std::string("error:") + std::string(kTokenLimitToolCallMessage), "done truncated"}},
      {"answer cut at the token limit", {"<answer>", "Hel", "#length"}, {"delta:Hel", "done truncated"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> payloads;
    for (const auto& content : c.contents) {
      // Contents starting with # become a finish chunk with that reason, so "#length" ends at the
      // token limit. Every other content becomes a content chunk.
      payloads.push_back(content.starts_with("#") ? finish_chunk(content.substr(1)) : content_chunk(content));
    }
    FakeHttpServer server;
    // Nine-byte pieces split the event framing as well as the tags inside the content.
    server.route("/v1/chat/completions", stream_of(payloads, 9));
    ChatRequest request = make_request("local");
    request.tools = two_tools();
    auto run = run_adapter(request, "", server.base_url() + "/v1");
    ASSERT_TRUE(run.outcome) << c.label;
    std::vector<std::string> got;
    for (const auto& event : run.events) {
      switch (event.type) {
        case ChatEvent::Type::delta: got.push_back("delta:" + event.text); break;
        case ChatEvent::Type::error: got.push_back("error:" + event.text); break;
        case ChatEvent::Type::done: got.push_back(event.truncated ? "done truncated" : "done"); break;
        case ChatEvent::Type::tool_call:
          // Ids here are generated, so only their form is checked.
          EXPECT_TRUE(std::regex_match(event.id, kCallId)) << c.label;
          got.push_back("tool_call:" + event.name + " " + event.arguments);
          break;
        default: got.push_back("other"); break;
      }
    }
    EXPECT_EQ(got, c.expected) << c.label;
    auto body = json::parse(server.requests().at(0).body);
    // Self-hosted with tools sends the grammar and no function tools, so tool calls can come back
    // only through the text protocol.
    EXPECT_EQ(body["grammar"], build_tool_grammar(request.tools)) << c.label;
    EXPECT_FALSE(body.contains("tools")) << c.label;
  }
}

}  // namespace
}  // namespace halvern
