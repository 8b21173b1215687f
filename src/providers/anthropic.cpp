#include "providers/anthropic.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "core/uuid.h"
#include "providers/payload_json.h"
#include "providers/sse_exchange.h"

namespace halvern {

namespace {

constexpr uint32_t kMinThinkingBudget = 1024;
// Room for the answer itself on top of the thinking budget.
constexpr uint64_t kAnswerRoom = 1024;

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The events of one response, after the event types of the Messages streaming API
// (docs.anthropic.com, "Streaming Messages"). Payloads are read by their "type" member alone;
// the "event:" lines repeat it and are not needed.
class AnthropicStreamReader final : public SsePayloadReader {
 public:
  explicit AnthropicStreamReader(const EventSender& events) : m_events(events) {}

  void read_payload(const std::string& payload) override {
    json event = json::parse(payload, nullptr, false);
    if (event.is_discarded()) return;
    const std::string* type = string_or_null(member_or_null(event, "type"));
    if (!type) return;
    if (*type == "content_block_start") {
      start_block(event);
    } else if (*type == "content_block_delta") {
      read_delta(event);
    } else if (*type == "message_delta") {
      const std::string* stop = string_or_null(member_or_null(member_or_null(event, "delta"), "stop_reason"));
      if (stop) m_cut = *stop == "max_tokens";
      const json& output = member_or_null(member_or_null(event, "usage"), "output_tokens");
      auto count = non_negative_integer(output);
      if (count && *count > 0) m_events.send(ChatEvent::usage(0, *count));
    } else if (*type == "error") {
      // The stream goes on being read, but the page receives nothing after this.
      const std::string* message = string_or_null(member_or_null(member_or_null(event, "error"), "message"));
      m_events.send(ChatEvent::error(message ? *message : "unknown error"));
    }
  }

  // Tool calls are complete only now; they go out in the order of their blocks. An answer the
  // token limit cut is never passed off as a finished one: a tool call whose input it left
  // unfinished, or an answer that had shown nothing, ends as an error instead.
  void end_of_body() override {
    if (m_cut) {
      for (const auto& [index, call] : m_pending) {
        if (!call.name.empty() && !is_whole_json(call.arguments)) {
          m_events.send(ChatEvent::error(std::string(kTokenLimitToolCallMessage)));
          m_pending.clear();
          return;
        }
      }
      bool calls = std::any_of(m_pending.begin(), m_pending.end(), [](const auto& entry) { return !entry.second.name.empty(); });
      if (!calls && !m_text_shown) {
        m_events.send(ChatEvent::error(std::string(kTokenLimitEmptyMessage)));
        return;
      }
    }
    for (auto& [index, call] : m_pending) {
      if (call.name.empty()) continue;
      std::string id = call.id.empty() ? "toolu_" + new_uuid_v4() : std::move(call.id);
      std::string arguments = call.arguments.empty() ? "{}" : std::move(call.arguments);
      m_events.send(ChatEvent::tool_call(std::move(id), std::move(call.name), std::move(arguments)));
    }
    m_pending.clear();
  }

  bool cut_at_limit() const override { return m_cut; }

 private:
  static uint64_t block_index(const json& event) {
    return non_negative_integer(member_or_null(event, "index")).value_or(0);
  }

  void start_block(const json& event) {
    const json& block = member_or_null(event, "content_block");
    const std::string* block_type = string_or_null(member_or_null(block, "type"));
    if (!block_type || *block_type != "tool_use") return;
    const std::string* id = string_or_null(member_or_null(block, "id"));
    const std::string* name = string_or_null(member_or_null(block, "name"));
    m_pending[block_index(event)] = PendingToolCall{id ? *id : "", name ? *name : "", ""};
  }

  void read_delta(const json& event) {
    const json& delta = member_or_null(event, "delta");
    const std::string* delta_type = string_or_null(member_or_null(delta, "type"));
    if (!delta_type) return;
    if (*delta_type == "text_delta") {
      if (const std::string* text = string_or_null(member_or_null(delta, "text"))) {
        m_text_shown = m_text_shown || !text->empty();
        m_events.send(ChatEvent::delta(*text));
      }
    } else if (*delta_type == "thinking_delta") {
      if (const std::string* text = string_or_null(member_or_null(delta, "thinking"))) {
        m_events.send(ChatEvent::thinking(*text));
      }
    } else if (*delta_type == "input_json_delta") {
      const std::string* piece = string_or_null(member_or_null(delta, "partial_json"));
      auto pending = m_pending.find(block_index(event));
      if (piece && pending != m_pending.end()) pending->second.arguments += *piece;
    }
  }

  EventSender m_events;
  std::map<uint64_t, PendingToolCall> m_pending;
  bool m_cut = false;         // the stop reason given was the token limit
  bool m_text_shown = false;  // answer text was queued
};

}  // namespace

uint32_t anthropic_thinking_budget(uint32_t max_tokens) { return std::max(max_tokens / 2, kMinThinkingBudget); }

json build_anthropic_request_body(const ChatRequest& request) {
  json messages = json::array();
  for (const Msg& msg : request.messages) {
    if (msg.role == "system") continue;
    messages.push_back({{"role", msg.role}, {"content", msg.content}});
  }
  json body = json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (request.thinking) {
    uint32_t budget = anthropic_thinking_budget(request.max_tokens);
    // The budget counts against max_tokens, which must leave room for the answer.
    body["max_tokens"] = std::max<uint64_t>(request.max_tokens, uint64_t{budget} + kAnswerRoom);
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
  } else {
    body["max_tokens"] = request.max_tokens;
    body["temperature"] = float32_widened_json(request.temperature);
  }
  if (request.system && !trim_unicode(*request.system).empty()) body["system"] = *request.system;
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const ToolSpec& tool : request.tools) {
      tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

Status stream_anthropic(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                        const EventSender& events, const net::HttpOptions& http) {
  net::HttpRequest post;
  post.method = net::HttpMethod::post;
  post.url = endpoint_url(base_url, "/v1/messages");
  post.headers.push_back({"x-api-key", api_key});
  post.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = dump_compact(build_anthropic_request_body(request));
  AnthropicStreamReader reader(events);
  return run_sse_exchange(post, http, events, reader);
}

std::unique_ptr<SsePayloadReader> make_anthropic_stream_reader(const EventSender& events) {
  return std::make_unique<AnthropicStreamReader>(events);
}

}  // namespace halvern
