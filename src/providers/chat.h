#pragma once

// The chat request as the page sends it, the events of one stream, the per-stream queue that
// carries them from an adapter to the stream task, and the routing of a request to its adapter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "providers/catalogue.h"

namespace halvern {

struct Msg {
  std::string role;
  std::string content;
};

struct ToolSpec {
  std::string name;
  std::string description;
  json parameters;  // a JSON Schema object as the page sends it; any JSON value is accepted
};

struct ChatRequest {
  std::string provider;
  std::string model;
  std::vector<Msg> messages;
  std::optional<std::string> system;
  float temperature = 0.7f;
  uint32_t max_tokens = 4096;
  bool thinking = false;
  std::vector<ToolSpec> tools;
  std::optional<std::string> base_url;
};

// Strict decoding of the `request` argument: unknown members ignored; `provider`, `model` and
// `messages` required; null accepted only for `system` and `base_url`; absent optional members
// take their defaults. Fails with the reader's description ("missing field `model`").
Result<ChatRequest> decode_chat_request(const json& value);

// One event of a stream, as the adapter produced it.
struct ChatEvent {
  enum class Type { delta, thinking, tool_call, usage, done, error };

  Type type = Type::done;
  std::string text;  // delta and thinking: the text; error: the message
  std::string id, name, arguments;  // tool_call
  uint64_t input_tokens = 0, output_tokens = 0;  // usage
  bool truncated = false;  // done: the provider stopped the answer at the token limit

  static ChatEvent delta(std::string text) { return {Type::delta, std::move(text)}; }
  static ChatEvent thinking(std::string text) { return {Type::thinking, std::move(text)}; }
  static ChatEvent tool_call(std::string id, std::string name, std::string arguments) {
    return {Type::tool_call, {}, std::move(id), std::move(name), std::move(arguments)};
  }
  static ChatEvent usage(uint64_t input_tokens, uint64_t output_tokens) {
    return {Type::usage, {}, {}, {}, {}, input_tokens, output_tokens};
  }
  static ChatEvent done(bool truncated = false) {
    ChatEvent event{Type::done};
    event.truncated = truncated;
    return event;
  }
  static ChatEvent error(std::string message) { return {Type::error, std::move(message)}; }

  // "done" and "error" end a stream: nothing after the first of them is delivered.
  bool ends_stream() const { return type == Type::done || type == Type::error; }
  bool operator==(const ChatEvent&) const = default;
};

// A stream that the token limit cut: as the error of a tool call left unfinished, and of an answer
// that had written nothing yet. A cut text answer ends with "done" marked "truncated" instead.
inline constexpr std::string_view kTokenLimitToolCallMessage =
    "The answer hit the token limit before its tool call was complete. Raise Max tokens in Settings and try again.";
inline constexpr std::string_view kTokenLimitEmptyMessage =
    "The answer hit the token limit before any of it was written. Raise Max tokens in Settings and try again.";

// The "chat:event" payload: "stream_id", "type", then the members of the type, in that order;
// "done" carries "truncated": true only when the answer was cut.
ordered_json chat_event_payload(std::string_view stream_id, const ChatEvent& event);

// An unbounded first-in first-out queue of one stream's events, shared by its ends.
// Sending never waits and never fails; any number of threads may send; one thread receives.
class EventQueue {
 public:
  void push(ChatEvent event);
  // The oldest event, waiting at most `wait` for one to arrive; nothing if none came.
  std::optional<ChatEvent> pop_for(std::chrono::milliseconds wait);

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::deque<ChatEvent> m_events;
};

// A sending end of a stream's queue; copies are further sending ends of the same queue.
class EventSender {
 public:
  // Each event is queued for another thread to take.
  explicit EventSender(std::shared_ptr<EventQueue> queue)
      : m_deliver([queue = std::move(queue)](ChatEvent event) { queue->push(std::move(event)); }) {}
  // Each event is handed to `deliver` on the adapter's own thread, as it is sent.
  explicit EventSender(std::function<void(ChatEvent)> deliver) : m_deliver(std::move(deliver)) {}
  void send(ChatEvent event) const { m_deliver(std::move(event)); }

 private:
  std::function<void(ChatEvent)> m_deliver;
};

struct ProviderRoute {
  WireProtocol protocol;
  std::string base_url;
};

// The adapter and endpoint of the request's provider, as its catalogue entry says, or nothing for
// an id that the catalogue does not hold.
std::optional<ProviderRoute> route_provider(const ChatRequest& request);

// Runs the request through its provider's adapter, which queues the stream's events on `events`.
// An unknown provider queues "error" "unknown provider: {}" and succeeds. Fails only with
// "request failed before any response" (no final event queued) or when the exchange was
// cancelled through `http.cancel` (nothing queued that anyone waits for).
Status stream_provider(const ChatRequest& request, const std::string& api_key, const EventSender& events,
                       const net::HttpOptions& http);

}  // namespace halvern
