/*
 * Exercises the chat plumbing between the page and the providers: decoding a request object into
 * ChatRequest with defaults and exact error texts, encoding each ChatEvent as a payload tagged
 * with a stream id, and the EventQueue that copies of EventSender feed from another thread.
 * route_provider maps a provider id to a base URL and a wire protocol. stream_provider reports an
 * unknown provider as a queued error event while the call itself succeeds, so such a failure
 * reaches the page through the same queue as ordinary output.
 */
#include "providers/chat.h"

#include <thread>

#include <gtest/gtest.h>

#include "local/local_model.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;

// Every case text passed here must be valid JSON, because only the errors of decode_chat_request
// are under test; parse_strict failing is reported as a test failure of its own.
Result<ChatRequest> decode(std::string_view text) {
  auto value = parse_strict(text);
  EXPECT_TRUE(value) << text;
  return decode_chat_request(*value);
}

TEST(ChatRequest, AbsentMembersTakeTheirDefaults) {
  // Unknown members are ignored rather than rejected, both at the top level and inside a message.
  auto request = decode(R"({"provider":"local","model":"m","messages":[{"role":"user","content":"hi","extra":1}],"x":2})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->provider, "local");
  EXPECT_EQ(request->model, "m");
  ASSERT_EQ(request->messages.size(), 1u);
  EXPECT_EQ(request->messages[0].role, "user");
  EXPECT_EQ(request->messages[0].content, "hi");
  EXPECT_FALSE(request->system);
  // An exact float comparison holds because the decoded default is compared with the same float
  // literal.
  EXPECT_EQ(request->temperature, 0.7f);
  EXPECT_EQ(request->max_tokens, 4096u);
  EXPECT_FALSE(request->thinking);
  EXPECT_TRUE(request->tools.empty());
  EXPECT_FALSE(request->base_url);
}

TEST(ChatRequest, AllNineMembersAsThePageSendsThem) {
  // The largest unsigned 32-bit value is accepted for max_tokens, and a null base_url decodes as
  // absent, the same as leaving it out.
  auto request = decode(R"({"provider":"openai","model":"gpt","messages":[],"system":"be brief","temperature":0.25,
      "max_tokens":4294967295,"thinking":true,"base_url":null,
      "tools":[{"name":"read_file","description":"Reads","parameters":{"type":"object"}},
               {"name":"t2","description":"","parameters":null}]})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->system, "be brief");
  EXPECT_EQ(request->temperature, 0.25f);
  EXPECT_EQ(request->max_tokens, 4294967295u);
  EXPECT_TRUE(request->thinking);
  EXPECT_FALSE(request->base_url);
  ASSERT_EQ(request->tools.size(), 2u);
  EXPECT_EQ(request->tools[0].name, "read_file");
  EXPECT_EQ(request->tools[0].parameters, json::parse(R"({"type":"object"})"));
  // A null parameters value is kept as JSON null; only a parameters member that is missing
  // altogether is an error.
  EXPECT_TRUE(request->tools[1].parameters.is_null());
}

TEST(ChatRequest, UndecodableRequests) {
  // Holds the three required members, so each case below can vary a single optional one.
  const std::string base = R"("provider":"local","model":"m","messages":[])";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"model":"m","messages":[]})", "missing field `provider`"},
      {R"({"provider":"local","model":"m"})", "missing field `messages`"},
      {R"({"provider":"local","model":null,"messages":[]})", "invalid type for `model`: null, expected a string"},
      {"{" + base + R"(,"temperature":null})", "invalid type for `temperature`: null, expected a number"},
      {"{" + base + R"(,"tools":null})", "invalid type for `tools`: null, expected a sequence"},
      {"{" + base + R"(,"thinking":"yes"})", "invalid type for `thinking`: a string, expected a boolean"},
      {"{" + base + R"(,"max_tokens":-1})", "invalid type for `max_tokens`: integer `-1`, expected an integer from 0 to 4294967295"},
      {"{" + base + R"(,"max_tokens":4294967296})",
       "invalid type for `max_tokens`: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"{" + base + R"(,"system":7})", "invalid type for `system`: integer `7`, expected a string or null"},
      {R"({"provider":"local","model":"m","messages":[{"role":"user"}]})", "`messages`[0]: missing field `content`"},
      {R"({"provider":"local","model":"m","messages":[{"role":"user","content":"a"},"text"]})",
       "`messages`[1]: invalid type: a string, expected a map"},
      {"{" + base + R"(,"tools":[{"name":"a","description":"b"}]})", "`tools`[0]: missing field `parameters`"},
      {"[]", "invalid type: a sequence, expected a map"},
  };
  // Each error names the member and describes the value it got; a failure inside an array is
  // prefixed with the array name and index, as in `messages`[1]. The two max_tokens cases fall one
  // below and one above the accepted range.
  for (const auto& c : cases) {
    auto request = decode(c.text);
    ASSERT_FALSE(request) << c.text;
    EXPECT_EQ(request.error(), c.error) << c.text;
  }
}

TEST(ChatEvent, PayloadsListStreamIdTypeThenTheMembersOfTheType) {
  struct Case {
    ChatEvent event;
    std::string text;
  } cases[] = {
      {ChatEvent::delta("Hel"), R"({"stream_id":"s1","type":"delta","text":"Hel"})"},
      {ChatEvent::thinking("hmm"), R"({"stream_id":"s1","type":"thinking","text":"hmm"})"},
      {ChatEvent::tool_call("call_1", "read_file", R"({"path":"a"})"),
       R"({"stream_id":"s1","type":"tool_call","id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"})"},
      {ChatEvent::usage(12, 18446744073709551615ull),
       R"({"stream_id":"s1","type":"usage","input_tokens":12,"output_tokens":18446744073709551615})"},
      {ChatEvent::done(), R"({"stream_id":"s1","type":"done"})"},
      {ChatEvent::error("boom"), R"({"stream_id":"s1","type":"error","message":"boom"})"},
  };
  // Every payload puts stream_id first and type second, then only the members its type carries;
  // usage counts keep the full unsigned 64-bit range.
  for (const auto& c : cases) EXPECT_EQ(dump_compact(chat_event_payload("s1", c.event)), c.text);
}

TEST(EventQueue, DeliversInOrderAcrossThreadsAndWaitsOnlyAsLongAsAsked) {
  auto queue = std::make_shared<EventQueue>();
  // An empty queue gives back nothing once the wait expires instead of blocking.
  EXPECT_FALSE(queue->pop_for(1ms));
  EventSender first(queue);
  // A copied sender feeds the same queue, and the producer alternates between the two copies, so
  // ordering must hold across senders and not only within one.
  EventSender second = first;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) (i % 2 ? first : second).send(ChatEvent::delta(std::to_string(i)));
    first.send(ChatEvent::done());
  });
  for (int i = 0; i < 100; ++i) {
    // The long timeout only limits a failing run, because the wait ends as soon as an event
    // arrives.
    auto event = queue->pop_for(10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, std::to_string(i));
  }
  auto last = queue->pop_for(10s);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->ends_stream());
  producer.join();
}

TEST(StreamProvider, RoutesByExactProviderId) {
  auto route = [](std::string provider, std::optional<std::string> base_url = std::nullopt) {
    ChatRequest request;
    request.provider = std::move(provider);
    request.base_url = std::move(base_url);
    return route_provider(request);
  };
  ASSERT_TRUE(route("openai"));
  EXPECT_EQ(route("openai")->base_url, "https://api.openai.com/v1");
  // A base_url on the request is ignored for this provider.
  EXPECT_EQ(route("openai", "http://ignored")->base_url, "https://api.openai.com/v1");
  EXPECT_EQ(route("openrouter")->base_url, "https://openrouter.ai/api/v1");
  // Without an endpoint of its own, a local request goes where the local server listens.
  EXPECT_EQ(route("local")->base_url, "http://127.0.0.1:8973/v1");
  EXPECT_EQ(route("local")->base_url, kLocalBaseUrl);
  // An explicit base_url on a local request replaces the default listening address.
  EXPECT_EQ(route("local", "http://127.0.0.1:1/v1")->base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(route("local")->protocol, WireProtocol::openai_compatible);
  // Only the router binds the production hosts; a request's base URL never redirects them.
  EXPECT_EQ(route("anthropic", "http://127.0.0.1:1")->base_url, "https://api.anthropic.com");
  EXPECT_EQ(route("anthropic")->protocol, WireProtocol::anthropic);
  EXPECT_EQ(route("gemini", "http://127.0.0.1:1")->base_url, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(route("gemini")->protocol, WireProtocol::gemini);
  // Matching is exact: a difference in case, a trailing space or an empty id all fail to route.
  EXPECT_FALSE(route("Anthropic"));
  EXPECT_FALSE(route("gemini "));
  EXPECT_FALSE(route("OpenAI"));
  EXPECT_FALSE(route("other"));
  EXPECT_FALSE(route(""));
}

TEST(StreamProvider, AnUnknownProviderQueuesOneErrorAndSucceeds) {
  auto queue = std::make_shared<EventQueue>();
  ChatRequest request;
  request.provider = "other";
  // The unknown provider is reported in-band: the outcome is success and the queue holds exactly
  // one error event.
  auto outcome = stream_provider(request, "key", EventSender(queue), {});
  EXPECT_TRUE(outcome);
  auto event = queue->pop_for(0ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, ChatEvent::error("unknown provider: other"));
  // pop_for(0ms) checks without waiting, which shows that no done event follows the error.
  EXPECT_FALSE(queue->pop_for(0ms));
}

}  // namespace
}  // namespace halvern
