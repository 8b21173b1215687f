// stream_chat and cancel_stream with the real stream task, against loopback fakes.
#include "app/stream_commands.h"

#include <gtest/gtest.h>

#include "app/shutdown.h"
#include "support/fake_http_server.h"
#include "support/recording_sink.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::BodyStep;
using testing::FakeHttpServer;
using testing::Gate;
using testing::RecordingSink;
using testing::ScriptedResponse;
using testing::sse_data;

// Wraps, through sse_data, one streaming chunk whose first choice carries the given text as its
// delta content, the shape the fake provider sends for each token run.
std::string content_chunk(std::string_view text) {
  return sse_data(dump_compact(json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}));
}

// Builds a request for the "local" provider, which these tests use because it needs no key lookup.
// Callers append "/v1" so that the chat route on the fake server matches /v1/chat/completions.
ChatRequest local_request(const std::string& base_url) {
  ChatRequest request;
  request.provider = "local";
  request.model = "tirro-code-1.7b";
  request.messages = {{"user", "hi"}};
  request.base_url = base_url;
  return request;
}

// A key store stand-in that remembers which providers were asked for.
struct FakeKeys {
  std::map<std::string, std::string> saved;
  std::optional<std::string> failure;
  std::vector<std::string> asked;
  // The returned reader captures this, so the FakeKeys must outlive it. It logs every provider
  // asked about before answering. A set failure wins over saved keys, and an unsaved provider
  // yields an empty optional rather than an error.
  KeyReader lookup() {
    return [this](const std::string& provider) -> Result<std::optional<std::string>> {
      asked.push_back(provider);
      if (failure) return fail(*failure);
      auto it = saved.find(provider);
      if (it == saved.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

TEST(StreamChat, EmitsTheFirstDeltaWhileTheProviderIsStillSending) {
  FakeHttpServer server;
  auto release = std::make_shared<Gate>();
  // The body sends "Hel" and then blocks on the gate, so any delta seen before the gate opens
  // proves events are forwarded while the response is still incomplete.
  server.route("/v1/chat/completions", ScriptedResponse::sse({content_chunk("Hel")})
                                           .then(BodyStep::wait_for(release))
                                           .then(BodyStep::send(content_chunk("lo")))
                                           .then(BodyStep::send(sse_data("[DONE]"))));
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  auto answer = stream_chat(state, sink, "s1", local_request(server.base_url() + "/v1"), keys.lookup());
  ASSERT_TRUE(answer) << answer.error();
  // The command answers null at once; the stream's outcome arrives only as events on the sink.
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(keys.asked.empty());  // "local" needs no key

  ASSERT_TRUE(sink.wait_for_type("delta"));
  // The provider is still holding back the rest of its response.
  EXPECT_FALSE(release->is_open());
  // No completed response confirms the server is still held at the gate when the first delta is
  // recorded.
  EXPECT_EQ(server.responses_completed(), 0u);
  EXPECT_EQ(sink.payload_texts(), std::vector<std::string>{R"({"stream_id":"s1","type":"delta","text":"Hel"})"});
  release->open();
  // Draining the task pool makes the event list final before the full comparison.
  state.tasks.wait_idle();

  EXPECT_EQ(sink.payload_texts(), (std::vector<std::string>{R"({"stream_id":"s1","type":"delta","text":"Hel"})",
                                                            R"({"stream_id":"s1","type":"delta","text":"lo"})",
                                                            R"({"stream_id":"s1","type":"done"})"}));
  // Every event, including done, goes out under the one event name; the payload's type field tells
  // them apart.
  for (const auto& event : sink.events()) EXPECT_EQ(event.name, "chat:event");
}

TEST(StreamChat, KeyLookupOutcomes) {
  struct Case {
    std::string provider;
    std::map<std::string, std::string> saved;
    std::optional<std::string> failure;
    std::optional<std::string> command_error;
    std::vector<std::string> events;
  } cases[] = {
      {"anthropic", {}, std::nullopt, "No API key saved for anthropic.", {}},
      {"openai", {}, "the key store is locked", "the key store is locked", {}},
      {"other", {{"other", "k"}}, std::nullopt, std::nullopt,
       {R"({"stream_id":"s1","type":"error","message":"unknown provider: other"})"}},
  };
  // The cases cover a missing key (a command error before anything streams), a failing key store
  // (its own message becomes the command error), and a key found for an unknown provider (the
  // command succeeds and the failure arrives as the only event).
  for (const auto& c : cases) {
    AppState state;
    RecordingSink sink;
    FakeKeys keys{c.saved, c.failure, {}};
    // The expected outcomes all end before any response, so this address only needs to be
    // well-formed.
    ChatRequest request = local_request("http://127.0.0.1:1/v1");
    request.provider = c.provider;
    auto answer = stream_chat(state, sink, "s1", request, keys.lookup());
    state.tasks.wait_idle();
    // Each case asks the key store exactly once, for its own provider, even when that provider is
    // then rejected as unknown.
    EXPECT_EQ(keys.asked, std::vector<std::string>{c.provider});
    if (c.command_error) {
      ASSERT_FALSE(answer) << c.provider;
      EXPECT_EQ(answer.error(), *c.command_error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(sink.payload_texts(), c.events) << c.provider;
  }
}

TEST(StreamChat, TheKeyTravelsAsBearerToken) {
  FakeHttpServer server;
  server.route("/v1/chat/completions", ScriptedResponse::sse({content_chunk("x")}));
  RecordingSink sink;
  // run_chat_stream runs on this thread and has finished when it returns, so the server and sink
  // can be checked without waiting on a task pool.
  net::HttpOptions http;
  // The router binds the production address for hosted providers; the task is run directly here.
  ChatRequest request = local_request(server.base_url() + "/v1");
  // The emitter wraps each event with chat_event_payload under stream id s9, the same payload
  // shape stream_chat sends.
  run_chat_stream(request, "sk-or-1", [&](const ChatEvent& event) { sink.emit("chat:event", chat_event_payload("s9", event)); },
                  http);
  ASSERT_EQ(server.requests().size(), 1u);
  // The header name is looked up in lowercase; the key given to run_chat_stream must follow
  // "Bearer ".
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-or-1");
  EXPECT_EQ(sink.payload_texts().back(), R"({"stream_id":"s9","type":"done"})");
}

TEST(StreamChat, TransportFailuresBecomeTheFinalErrorEvent) {
  FakeHttpServer silent_after_delta;
  // This gate is never opened, so the connection goes silent after one delta and only the idle
  // limit can end the stream.
  auto never = std::make_shared<Gate>();
  silent_after_delta.route("/v1/chat/completions",
                           ScriptedResponse::sse({content_chunk("x")}).then(BodyStep::wait_for(never)));
  struct Case {
    std::string label;
    std::string base_url;
    std::vector<std::string> events;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1",
       {R"({"stream_id":"s1","type":"error","message":"request failed before any response"})"}},
      {"no byte for the idle limit", silent_after_delta.base_url() + "/v1",
       {R"({"stream_id":"s1","type":"delta","text":"x"})",
        R"({"stream_id":"s1","type":"error","message":"stream interrupted: no data received for 300 ms"})"}},
  };
  for (const auto& c : cases) {
    AppState state;
    RecordingSink sink;
    FakeKeys keys;
    net::HttpOptions http;
    // The 300 ms limit keeps the silent case short, and its expected message names the same
    // number, so the two must change together.
    http.idle_timeout = 300ms;
    // stream_chat succeeds in both cases: a transport failure is reported only as the last event,
    // never as the command's error.
    ASSERT_TRUE(stream_chat(state, sink, "s1", local_request(c.base_url), keys.lookup(), http));
    state.tasks.wait_idle();
    EXPECT_EQ(sink.payload_texts(), c.events) << c.label;
  }
}

TEST(StreamChat, NothingIsEmittedAfterTheFirstError) {
  // The model's text tool call is invalid: "error" ends the stream although the provider goes on.
  FakeHttpServer server;
  auto never = std::make_shared<Gate>();
  // Both chunks are scripted to arrive before the gate, yet the expected events hold only the
  // error: no delta for the markup and none for "more text" after it.
  server.route("/v1/chat/completions", ScriptedResponse::sse({content_chunk("<tool_call>{oops}</tool_call>"),
                                                              content_chunk("more text")})
                                           .then(BodyStep::wait_for(never)));
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  ChatRequest request = local_request(server.base_url() + "/v1");
  request.tools = {{"read_file", "Reads", json::object()}};
  ASSERT_TRUE(stream_chat(state, sink, "s1", request, keys.lookup()));
  state.tasks.wait_idle();
  // A single error event is the whole output.
  EXPECT_EQ(sink.payload_texts(),
            std::vector<std::string>{R"({"stream_id":"s1","type":"error","message":"The model started a tool call but the arguments were not valid JSON. Nothing was run."})"});
  // Nobody listens any more, so the exchange was abandoned rather than read to its end.
  EXPECT_TRUE(server.wait_for_client_gone());
}

// A stream that the provider holds open after its first delta.
struct HeldStream {
  FakeHttpServer server;
  // HeldStream never opens this gate itself; the "late" chunk is sent only if a test opens it, as
  // OnlyTheMarkedStreamStops does for its second stream.
  std::shared_ptr<Gate> never = std::make_shared<Gate>();
  HeldStream() {
    server.route("/v1/chat/completions",
                 ScriptedResponse::sse({content_chunk("first")}).then(BodyStep::wait_for(never)).then(BodyStep::send(content_chunk("late"))));
  }
  std::string base_url() const { return server.base_url() + "/v1"; }
};

TEST(CancelStream, StopsTheExchangeAndEverythingAfterIt) {
  HeldStream held;
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  ASSERT_TRUE(stream_chat(state, sink, "s1", local_request(held.base_url()), keys.lookup()));
  ASSERT_TRUE(sink.wait_for_type("delta"));
  // Cancelling once the first delta has arrived must close the connection while the server still
  // waits at the gate.
  cancel_stream(state, "s1");
  // The provider sees its connection closed: no more tokens are produced for this stream.
  EXPECT_TRUE(held.server.wait_for_client_gone());
  state.tasks.wait_idle();
  EXPECT_EQ(sink.payload_texts(), std::vector<std::string>{R"({"stream_id":"s1","type":"delta","text":"first"})"});
  // No completed response shows the connection was dropped mid-body rather than read to its end,
  // and the single event shows nothing followed the cancel.
  EXPECT_EQ(held.server.responses_completed(), 0u);
}

TEST(CancelStream, AnEarlierMarkIsClearedWhenTheIdIsStreamedAgain) {
  FakeHttpServer server;
  server.route("/v1/chat/completions", ScriptedResponse::sse({content_chunk("again")}));
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  // Cancelling an id that has never streamed still records the mark.
  cancel_stream(state, "s1");
  ASSERT_TRUE(state.cancelled_streams.contains("s1"));
  // Starting a stream with that id clears the stale mark before the call returns, so the earlier
  // cancel cannot stop the new stream.
  ASSERT_TRUE(stream_chat(state, sink, "s1", local_request(server.base_url() + "/v1"), keys.lookup()));
  EXPECT_FALSE(state.cancelled_streams.contains("s1"));
  state.tasks.wait_idle();
  EXPECT_EQ(sink.payload_texts(), (std::vector<std::string>{R"({"stream_id":"s1","type":"delta","text":"again"})",
                                                            R"({"stream_id":"s1","type":"done"})"}));
}

TEST(CancelStream, OnlyTheMarkedStreamStops) {
  HeldStream first, second;
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  ASSERT_TRUE(stream_chat(state, sink, "a", local_request(first.base_url()), keys.lookup()));
  ASSERT_TRUE(stream_chat(state, sink, "b", local_request(second.base_url()), keys.lookup()));
  // Two events means each stream has delivered its first delta, so both are mid-response when "a"
  // is cancelled.
  ASSERT_TRUE(sink.wait_until([](const auto& events) { return events.size() == 2; }));
  cancel_stream(state, "a");
  EXPECT_TRUE(first.server.wait_for_client_gone());
  // Opening b's gate lets it send its late chunk and finish, which shows it kept running after "a"
  // was cancelled.
  second.never->open();
  state.tasks.wait_idle();
  auto texts = sink.payload_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"stream_id":"b","type":"done"})"), 1);
  // Exactly one payload mentions stream "a": its first delta, with no late delta, done or error
  // after the cancel.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("\"a\"") != std::string::npos; }), 1);
  // The client never dropped b's connection.
  EXPECT_EQ(second.server.clients_gone(), 0u);
}

TEST(CancelStream, ShuttingDownTheAppEndsRunningStreams) {
  HeldStream held;
  AppState state;
  RecordingSink sink;
  FakeKeys keys;
  ASSERT_TRUE(stream_chat(state, sink, "s1", local_request(held.base_url()), keys.lookup()));
  ASSERT_TRUE(sink.wait_for_type("delta"));
  // Shutting down the app state ends the held stream, and the single recorded event shows that no
  // error or done is emitted for it.
  shutdown_app_state(state);
  EXPECT_TRUE(held.server.wait_for_client_gone());
  EXPECT_EQ(sink.size(), 1u);
}

TEST(StreamCommands, DecodeTheirArgumentsInOrder) {
  AppState state;
  RecordingSink sink;
  CommandContext context{state, sink};
  FakeKeys keys;
  // Arguments are decoded streamId first, then request. The first failure names the argument and
  // the command, and for request it carries the record reader's own message. The last case shows
  // streamId being reported although request is wrong too.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "invalid args `streamId` for command `stream_chat`: command stream_chat missing required key streamId"},
      {{{"streamId", "s1"}}, "invalid args `request` for command `stream_chat`: command stream_chat missing required key request"},
      {{{"streamId", "s1"}, {"request", {{"provider", "local"}}}},
       "invalid args `request` for command `stream_chat`: missing field `model`"},
      {{{"streamId", 1}, {"request", 2}}, "invalid args `streamId` for command `stream_chat`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = stream_chat_command(context, c.args, keys.lookup());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // No decoding failure may start a task, emit an event or consult the key store.
  state.tasks.wait_idle();
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_TRUE(keys.asked.empty());

  // cancel_stream accepts any id, even one never streamed, and answers null.
  auto cancelled = cancel_stream_command(context, {{"streamId", "never-streamed"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(state.cancelled_streams.contains("never-streamed"));
}

TEST(StreamCommands, AreInTheCommandTable) {
  CommandTable table = build_command_table();
  ASSERT_TRUE(table.find("stream_chat"));
  // The two commands are registered in different modes: streaming as async, cancelling as sync.
  EXPECT_EQ(table.find("stream_chat")->mode, CommandMode::async);
  ASSERT_TRUE(table.find("cancel_stream"));
  EXPECT_EQ(table.find("cancel_stream")->mode, CommandMode::sync);
}

}  // namespace
}  // namespace halvern
