// The Gemini adapter: the target and body it builds, the request it sends, the events it makes
// of realistic streams replayed in small pieces by a loopback fake, and the key kept out of
// every message.
#include "providers/gemini.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "support/adapter_run.h"
#include "support/fake_http_server.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::AdapterRun;
using testing::BodyStep;
using testing::expect_events;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::split_every;
using testing::stream_of;

// Every adapter test routes on this path, so the adapter must build exactly this from the model id
// and put the query after it.
constexpr std::string_view kPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

// A single user message with every other member left at its default, temperature 0.7 and
// max_tokens 4096; the expected bodies below rely on those defaults.
ChatRequest make_request() {
  ChatRequest request;
  request.provider = "gemini";
  request.model = "gemini-2.5-flash";
  request.messages = {{"user", "Hello"}};
  return request;
}

TEST(GeminiTarget, TheKeyKeepsOnlyLettersAndDigits) {
  // Every byte that is not an ASCII letter or digit becomes %XX with uppercase hex, so even '-'
  // and '_' are encoded: '-' gives %2D and '_' gives %5F.
  EXPECT_EQ(percent_encode_key("AIzaSyA-b_c09"), "AIzaSyA%2Db%5Fc09");
  EXPECT_EQ(percent_encode_key(".~ /?&=#%+"), "%2E%7E%20%2F%3F%26%3D%23%25%2B");
  // Multi-byte UTF-8 and control bytes are encoded one byte at a time.
  EXPECT_EQ(percent_encode_key("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(percent_encode_key(""), "");
}

TEST(GeminiTarget, ModelIdsCannotChangeWhereTheRequestGoes) {
  struct Case {
    std::string model;
    std::string target;
  } cases[] = {
      {"gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse&key=K%2D1"},
      {"gemini-2.0-flash-exp_1~x", "/v1beta/models/gemini-2.0-flash-exp_1~x:streamGenerateContent?alt=sse&key=K%2D1"},
      {"../../v1/files", "/v1beta/models/..%2F..%2Fv1%2Ffiles:streamGenerateContent?alt=sse&key=K%2D1"},
      {"m?key=other#", "/v1beta/models/m%3Fkey%3Dother%23:streamGenerateContent?alt=sse&key=K%2D1"},
      {"a b%2F\xC3\xA9", "/v1beta/models/a%20b%252F%C3%A9:streamGenerateContent?alt=sse&key=K%2D1"},
      {"", "/v1beta/models/:streamGenerateContent?alt=sse&key=K%2D1"},
  };
  // The model is escaped less strictly than the key: letters, digits, '-', '.', '_' and '~' stay
  // as they are, while '/', '?', '#', '%', spaces and non-ASCII bytes are escaped, so a model id
  // cannot leave the path segment or add query members. The trailing slash of the base is dropped,
  // and alt=sse then the key always end the target.
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_stream_url("https://generativelanguage.googleapis.com/", c.model, "K-1"),
              "https://generativelanguage.googleapis.com" + c.target)
        << c.model;
  }
}

TEST(GeminiBody, OneRulePerCase) {
  // The default 0.7f widened to double, which is why the expected temperature is not exactly 0.7.
  const std::string config = R"("generationConfig":{"maxOutputTokens":4096,"temperature":0.699999988079071})";
  const std::string hello = R"("contents":[{"parts":[{"text":"Hello"}],"role":"user"}])";
  struct Case {
    std::string label;
    std::function<void(ChatRequest&)> change;
    std::string body;
  } cases[] = {
      {"defaults", [](ChatRequest&) {}, "{" + hello + "," + config + "}"},
      {"roles: assistant becomes model, others user, system dropped, empty content kept",
       [](ChatRequest& r) { r.messages = {{"system", "S"}, {"user", "u"}, {"assistant", "a"}, {"tool", ""}}; },
       R"({"contents":[{"parts":[{"text":"u"}],"role":"user"},{"parts":[{"text":"a"}],"role":"model"},)"
       R"({"parts":[{"text":""}],"role":"user"}],)" + config + "}"},
      {"temperature widened and the token limit",
       [](ChatRequest& r) {
         // 0.2f widens to the double written in the expected body, not to 0.2.
         r.temperature = 0.2f;
         // The largest max_tokens passes through unchanged as maxOutputTokens.
         r.max_tokens = 4294967295u;
       },
       "{" + hello + R"(,"generationConfig":{"maxOutputTokens":4294967295,"temperature":0.20000000298023224}})"},
      {"a temperature that is not finite is null", [](ChatRequest& r) { r.temperature = -1e30f * 1e30f; },
       "{" + hello + R"(,"generationConfig":{"maxOutputTokens":4096,"temperature":null}})"},
      {"a blank system text is not sent", [](ChatRequest& r) { r.system = "\n \t"; }, "{" + hello + "," + config + "}"},
      {"a system text is sent unchanged", [](ChatRequest& r) { r.system = " Be brief. "; },
       "{" + hello + "," + config + R"(,"systemInstruction":{"parts":[{"text":" Be brief. "}]}})"},
      {"thinking changes nothing", [](ChatRequest& r) { r.thinking = true; }, "{" + hello + "," + config + "}"},
      {"tools become one list of function declarations",
       [](ChatRequest& r) {
         // Each tool's parameters are copied into its declaration as given, even an array that is
         // not a schema.
         r.tools = {{"read_file", "Reads a file", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
                    {"list_files", "Lists", json::array({1, "x"})}};
       },
       "{" + hello + "," + config +
           R"(,"tools":[{"functionDeclarations":[)"
           R"({"description":"Reads a file","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
           R"({"description":"Lists","name":"list_files","parameters":[1,"x"]}]}]})"},
  };
  for (const auto& c : cases) {
    ChatRequest request = make_request();
    c.change(request);
    // The bodies are compared as parsed JSON, so only structure and values count, not the member
    // order of the expected text.
    EXPECT_EQ(build_gemini_request_body(request), json::parse(c.body)) << c.label;
  }
}

AdapterRun run_gemini(const ChatRequest& request, const std::string& key, const std::string& base_url,
                      const net::HttpOptions& http = {}) {
  // Runs the adapter through the helper, which gathers the events it sends and its returned
  // outcome into one AdapterRun.
  return testing::run_adapter([&](const EventSender& events) { return stream_gemini(request, key, base_url, events, http); });
}

TEST(GeminiAdapter, PostsToStreamGenerateContentWithTheKeyOnlyInTheQuery) {
  FakeHttpServer server;
  // A stream with no payloads still gives a lone done event.
  server.route(std::string(kPath), stream_of({}, 100));
  ChatRequest request = make_request();
  request.system = "Be brief.";
  // A base URL with a trailing slash must still produce the exact path, and the key holds '-' and
  // '_' so that its encoding shows in the target.
  auto run = run_gemini(request, "AIza-test_key", server.base_url() + "/");
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  expect_events(run.events, {ChatEvent::done()}, "empty stream");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The model segment is unchanged because it has only characters kept as they are; the key comes
  // last, percent-encoded.
  EXPECT_EQ(requests[0].target, std::string(kPath) + "?alt=sse&key=AIza%2Dtest%5Fkey");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The key travels only in the query: no header value may contain even its prefix.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_EQ(value.find("AIza"), std::string::npos) << name;
  }
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"contents":[{"parts":[{"text":"Hello"}],"role":"user"}],)"
                        R"("generationConfig":{"maxOutputTokens":4096,"temperature":0.699999988079071},)"
                        R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})"));
}

// Chunks as the API streams them with "alt=sse": thought summaries, text, a function call with
// its arguments out of key order, usage on every chunk, events ended by CR LF CR LF.
const std::vector<std::string> kRichStream = {
    R"({"candidates":[{"content":{"parts":[{"text":"**Planning** I should list the files.","thought":true}],"role":"model"},"index":0}],)"
    R"("usageMetadata":{"promptTokenCount":31,"totalTokenCount":71,"thoughtsTokenCount":40},"modelVersion":"gemini-2.5-flash","responseId":"r1"})",
    R"({"candidates":[{"content":{"parts":[{"text":"Let me look"},{"text":" at them \u00e9."}],"role":"model"},"index":0}],)"
    R"("usageMetadata":{"promptTokenCount":31,"candidatesTokenCount":5,"totalTokenCount":76},"modelVersion":"gemini-2.5-flash"})",
    R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"list_files","args":{"path":".","depth":2,"filter":{"z":1,"a":[true,null]}}}}],"role":"model"},)"
    R"("finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":31,"candidatesTokenCount":17,"totalTokenCount":88}})",
};

// Frames each payload as an SSE data line ended by CR LF CR LF.
std::string crlf_stream(const std::vector<std::string>& payloads) {
  std::string text;
  for (const auto& payload : payloads) text += "data: " + payload + "\r\n\r\n";
  return text;
}

TEST(GeminiAdapter, TurnsARealisticStreamIntoEventsWhateverThePieceSize) {
  std::string stream = crlf_stream(kRichStream);
  // Pieces of 1 and 7 bytes split CR LF pairs, UTF-8 sequences and JSON tokens across reads, 64 is
  // a middle size, and the last size sends the whole stream at once; the events must be the same
  // every time.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, stream.size()}) {
    FakeHttpServer server;
    server.route(std::string(kPath), ScriptedResponse::sse(split_every(stream, piece)));
    auto run = run_gemini(make_request(), "key", server.base_url());
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    // Within a chunk, its parts come before its usage event. Usage is input then output tokens,
    // with candidatesTokenCount as output, so the first chunk, which lacks it, reports 0, and
    // thoughtsTokenCount is not added. The call id is generated, so the expectation gives it as
    // call_*, and the arguments come back serialised with sorted keys.
    expect_events(run.events,
                  {ChatEvent::thinking("**Planning** I should list the files."), ChatEvent::usage(31, 0),
                   ChatEvent::delta("Let me look"), ChatEvent::delta(" at them \xC3\xA9."), ChatEvent::usage(31, 5),
                   ChatEvent::tool_call("call_*", "list_files", R"({"depth":2,"filter":{"a":[true,null],"z":1},"path":"."})"),
                   ChatEvent::usage(31, 17), ChatEvent::done()},
                  "piece " + std::to_string(piece));
  }
}

// Builds one chunk whose first candidate holds the given parts; rest is spliced in after the
// content member, for example a finishReason.
std::string parts_chunk(std::string parts, std::string rest = "") {
  return R"({"candidates":[{"content":{"parts":)" + parts + R"(,"role":"model"})" + rest + "}]}";
}

// A part is thinking only when thought is the boolean true. Empty or non-string texts and calls
// without a string name are dropped, and only the first candidate is read. A string finish reason
// other than STOP or FINISH_REASON_UNSPECIFIED, even an empty one, adds a stopped note as
// thinking, and MAX_TOKENS also marks done as truncated. Usage is only reported for a chunk whose
// candidates array has an entry.
TEST(GeminiAdapter, SmallStreamCases) {
  struct Case {
    std::string label;
    std::vector<std::string> payloads;
    std::vector<ChatEvent> events;
  } cases[] = {
      {"only a boolean true makes a thought", {parts_chunk(R"([{"text":"x","thought":true},{"text":"y","thought":"yes"}])")},
       {ChatEvent::thinking("x"), ChatEvent::delta("y"), ChatEvent::done()}},
      {"empty texts and texts that are not strings give nothing",
       {parts_chunk(R"([{"text":""},{"text":5},{"thought":true}])")}, {ChatEvent::done()}},
      {"a part's text comes before its call; a call without args gets {}",
       {parts_chunk(R"([{"text":"a","functionCall":{"name":"f"}},{"functionCall":{"name":"g","args":[2,1]}},)"
                    R"({"functionCall":{"name":"h","args":null}}])")},
       {ChatEvent::delta("a"), ChatEvent::tool_call("call_*", "f", "{}"), ChatEvent::tool_call("call_*", "g", "[2,1]"),
        ChatEvent::tool_call("call_*", "h", "null"), ChatEvent::done()}},
      {"a call without a usable name is ignored",
       {parts_chunk(R"([{"functionCall":{"name":""}},{"functionCall":{"args":{}}},{"functionCall":{"name":3}},{"functionCall":"f"}])")},
       {ChatEvent::done()}},
      {"only the first candidate counts",
       {R"({"candidates":[{"content":{"parts":[{"text":"first"}]}},{"content":{"parts":[{"text":"second"}]},"finishReason":"SAFETY"}]})"},
       {ChatEvent::delta("first"), ChatEvent::done()}},
      {"in one chunk: parts, then usage, then the stop note",
       {parts_chunk(R"([{"text":"cut"}])", R"(,"finishReason":"MAX_TOKENS")").insert(1, R"("usageMetadata":{"candidatesTokenCount":4},)")},
       {ChatEvent::delta("cut"), ChatEvent::usage(0, 4), ChatEvent::thinking("\n[stopped: MAX_TOKENS]"), ChatEvent::done(true)}},
      {"finish reasons",
       {R"({"candidates":[{"finishReason":"STOP"}]})", R"({"candidates":[{"finishReason":"FINISH_REASON_UNSPECIFIED"}]})",
        R"({"candidates":[{"finishReason":"SAFETY"}]})", R"({"candidates":[{"finishReason":""}]})",
        R"({"candidates":[{"finishReason":1}]})"},
       {ChatEvent::thinking("\n[stopped: SAFETY]"), ChatEvent::thinking("\n[stopped: ]"), ChatEvent::done()}},
      {"usage needs a candidate and counts that are not non-negative integers are 0",
       {R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":6}})",
        R"({"candidates":[],"usageMetadata":{"promptTokenCount":5}})",
        R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":-5,"candidatesTokenCount":2.0}})",
        R"({"candidates":[7],"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":9}})"},
       {ChatEvent::usage(0, 9), ChatEvent::done()}},
      {"payloads that are not JSON or have no candidates array are skipped",
       {"not json", R"({"candidates":{"content":{"parts":[{"text":"x"}]}}})", "[DONE]"}, {ChatEvent::done()}},
      {"an error object instead of candidates ends what reaches the page",
       {parts_chunk(R"([{"text":"the first half"}])"),
        R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})"},
       {ChatEvent::delta("the first half"), ChatEvent::error("The model is overloaded. Please try again later."),
        ChatEvent::done()}},
      {"an error object without a message", {R"({"error":{"code":500}})", R"({"error":"text"})"},
       {ChatEvent::error("unknown error"), ChatEvent::done()}},
      {"an error object with an empty message", {R"({"error":{"code":500,"message":""}})"},
       {ChatEvent::error("unknown error"), ChatEvent::done()}},
      {"a blocked prompt is an error that names the reason",
       {R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},"usageMetadata":{"promptTokenCount":8}})",
        R"({"promptFeedback":{"blockReason":7}})", R"({"promptFeedback":{}})"},
       {ChatEvent::error("The provider blocked the prompt (SAFETY)."), ChatEvent::done()}},
      // The token limit: a cut answer keeps its text and says so at its end; a function call
      // arrives whole or not at all, so one the limit cut leaves an answer with nothing in it.
      {"an answer cut at the token limit ends marked truncated",
       {parts_chunk(R"([{"text":"half an"}])"), parts_chunk(R"([{"text":" answer"}])", R"(,"finishReason":"MAX_TOKENS")")},
       {ChatEvent::delta("half an"), ChatEvent::delta(" answer"), ChatEvent::thinking("\n[stopped: MAX_TOKENS]"),
        ChatEvent::done(true)}},
      {"a call that came whole before the limit is kept",
       {parts_chunk(R"([{"functionCall":{"name":"f","args":{}}}])", R"(,"finishReason":"MAX_TOKENS")")},
       {ChatEvent::tool_call("call_*", "f", "{}"), ChatEvent::thinking("\n[stopped: MAX_TOKENS]"), ChatEvent::done(true)}},
      {"the limit reached with only thinking written is an error",
       {parts_chunk(R"([{"text":"hmm","thought":true}])", R"(,"finishReason":"MAX_TOKENS")")},
       {ChatEvent::thinking("hmm"), ChatEvent::thinking("\n[stopped: MAX_TOKENS]"),
        ChatEvent::error(std::string(kTokenLimitEmptyMessage)), ChatEvent::done(true)}},
  };
  // Each case gets its own server. An error object or a blocked prompt gives a single error event
  // and later chunks add nothing; a message that is missing, not a string or empty reads as
  // unknown error. Reaching the limit with only thinking written adds an error after the note.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route(std::string(kPath), stream_of(c.payloads, 5));
    auto run = run_gemini(make_request(), "key", server.base_url());
    ASSERT_TRUE(run.outcome) << c.label;
    expect_events(run.events, c.events, c.label);
  }
}

TEST(GeminiAdapter, ErrorStatusesGiveOneErrorEventAndNoDone) {
  struct Case {
    ScriptedResponse response;
    std::string message;
  } cases[] = {
      {ScriptedResponse::fixed(400, "application/json",
                               R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
                               R"("status":"INVALID_ARGUMENT"}})"),
       "Request failed (400).\n\nAPI key not valid. Please pass a valid API key."},
      {ScriptedResponse::fixed(403, "application/json", R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})"),
       "Authentication failed (403). Check the API key in Settings.\n\ndenied"},
      {ScriptedResponse::fixed(429, "application/json", R"({"error":{"code":429,"message":"Quota exceeded"}})"),
       "Rate limited (429). Wait a moment and try again.\n\nQuota exceeded"},
      {ScriptedResponse::fixed(503, "text/plain", "unavailable"),
       "The provider had a server error (503). This is not your configuration.\n\nunavailable"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.route(std::string(kPath), c.response);
    auto run = run_gemini(make_request(), "key", server.base_url());
    ASSERT_TRUE(run.outcome) << c.message;
    // A failing status gives exactly one error, made of the status sentence and the body detail,
    // with no done, while the call still returns success.
    expect_events(run.events, {ChatEvent::error(c.message)}, c.message);
  }
}

TEST(GeminiAdapter, ACutBodyQueuesStreamInterrupted) {
  FakeHttpServer server;
  // One complete event, then a second cut off mid-JSON: the complete one is delivered and the
  // partial tail makes no delta.
  std::string before = crlf_stream({parts_chunk(R"([{"text":"par"}])")}) + "data: {\"candidates\":[{\"con";
  // The body goes out in 9-byte pieces and is then cut before it is complete.
  server.route(std::string(kPath), ScriptedResponse::sse(split_every(before, 9)).then(BodyStep::cut()));
  auto run = run_gemini(make_request(), "key", server.base_url());
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], ChatEvent::delta("par"));
  EXPECT_EQ(run.events[1].type, ChatEvent::Type::error);
  // Only the prefix is checked, so the wording of the cause that follows may vary.
  EXPECT_TRUE(run.events[1].text.starts_with("stream interrupted: ")) << run.events[1].text;
}

// The key rides in the URL, so every way a message could repeat the URL or the key is tried
// with a key that is easy to find, raw and percent-encoded.
TEST(GeminiAdapter, TheKeyAppearsInNoMessage) {
  // Distinctive pieces of the key are searched for below, not the whole key, so a key that is only
  // partly hidden also fails.
  const std::string key = "AIzaSy-RECOGNISABLE_secret0123456789";
  const std::string encoded = percent_encode_key(key);
  FakeHttpServer server;
  // The exact URL the adapter will request, key included, for the proxy page to echo back.
  const std::string url = gemini_stream_url(server.base_url(), "gemini-2.5-flash", key);
  auto held = std::make_shared<testing::Gate>();
  // The server answers successive requests with these responses in turn, so the seven runs below
  // meet them one each, in this order.
  server.route_sequence(
      std::string(kPath),
      {
          // A proxy's page that repeats the URL it was asked for.
          ScriptedResponse::fixed(404, "text/html", "<p>The requested URL <code>" + url + "</code> was not found.</p>"),
          // A JSON error that names the key, raw and escaped.
          ScriptedResponse::fixed(400, "application/json",
                                  R"({"error":{"message":"key )" + key + R"( or \u0041Iza)" + key.substr(4) + R"( rejected"}})"),
          // The key across the 300-character cut of a plain body.
          ScriptedResponse::fixed(500, "text/plain", std::string(290, 'x') + key),
          // An error chunk mid-stream that repeats the key.
          stream_of({R"({"error":{"code":400,"message":"bad key )" + encoded + R"("}})"}, 10),
          // A body that breaks off, and one that stops arriving.
          ScriptedResponse::sse({"data: {\"cand"}).then(BodyStep::cut()),
          ScriptedResponse::sse({"data: {\"cand"}).then(BodyStep::wait_for(held)),
          // A block reason that repeats the key.
          stream_of({R"({"promptFeedback":{"blockReason":")" + key + R"("}})"}, 10),
      });
  // A short idle timeout, so the body that stops arriving times out quickly instead of holding up
  // the test.
  net::HttpOptions quick;
  quick.idle_timeout = 300ms;
  std::vector<AdapterRun> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(run_gemini(make_request(), key, server.base_url(), quick));
  // Releases the held response only after all seven runs have ended.
  held->open();
  // A port with nothing listening, so the connection itself fails.
  runs.push_back(run_gemini(make_request(), key, "http://127.0.0.1:" + std::to_string(testing::closed_port())));
  testing::RawTcpServer closes_at_once("");
  runs.push_back(run_gemini(make_request(), key, closes_at_once.base_url()));
  // Promises 50 bytes of body but sends fewer, and what it sends is not JSON.
  testing::RawTcpServer garbage("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ndata: x");
  runs.push_back(run_gemini(make_request(), key, garbage.base_url()));

  std::vector<std::string> messages;
  // Collects both returned errors and every queued event, encoded as the page would receive them.
  for (const auto& run : runs) {
    if (!run.outcome) messages.push_back(run.outcome.error());
    for (const auto& event : run.events) messages.push_back(dump_compact(chat_event_payload("s", event)));
  }
  // Fixing the count means no run can pass the checks below just by producing nothing.
  ASSERT_EQ(messages.size(), 12u);
  for (const auto& message : messages) {
    EXPECT_EQ(message.find("RECOGNISABLE"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret0123"), std::string::npos) << message;
  }
  // Where the provider did repeat the key, it reads as hidden.
  EXPECT_NE(messages[0].find("key=[hidden]"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("key [hidden] or [hidden] rejected"), std::string::npos) << messages[1];
  // The hiding runs before the 300-character cut, so the 290 padding characters are followed by
  // the whole marker and not by a fragment of the key.
  EXPECT_NE(messages[2].find(std::string(290, 'x') + "[hidden]"), std::string::npos) << messages[2];
  EXPECT_NE(messages[3].find("bad key [hidden]"), std::string::npos) << messages[3];
  // Searched for anywhere in the list rather than at a fixed index.
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& message) {
    return message.find("The provider blocked the prompt ([hidden]).") != std::string::npos;
  }));
}

}  // namespace
}  // namespace halvern
