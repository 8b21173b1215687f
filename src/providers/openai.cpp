#include "providers/openai.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "providers/http_errors.h"
#include "providers/local_tools.h"
#include "providers/sse.h"

namespace halvern {

namespace {

constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";
constexpr std::string_view kProductAddress = "https://halvern.app";

// An error body is only read for its message; an endless one must not fill the memory.
constexpr size_t kMaxErrorBody = 1024 * 1024;

std::optional<uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One exchange: the response as it arrives, turned into events.
class OpenAiExchange final : public net::ResponseReceiver {
 public:
  OpenAiExchange(const EventSender& events, std::optional<LocalToolParser> parser)
      : m_events(events), m_parser(std::move(parser)) {}

  Status on_head(const net::ResponseHead& head) override {
    m_status = head.status;
    m_success = head.is_success();
    return {};
  }

  Status on_body(std::string_view piece) override {
    if (!m_success) {
      m_error_body.append(piece);
      if (m_error_body.size() > kMaxErrorBody) {
        m_error_body.resize(kMaxErrorBody);
        m_error_body_cut = true;
        return fail("the error body is too large");
      }
      return {};
    }
    for (const std::string& payload : drain_sse_events(m_buffer, piece)) handle_payload(payload);
    if (m_buffer.overflow()) return fail(*m_buffer.overflow());
    return {};
  }

  bool success() const { return m_success; }
  int status() const { return m_status; }
  bool error_body_cut() const { return m_error_body_cut; }
  const std::string& error_body() const { return m_error_body; }

  // The end of the body: text still held by the parser, tool calls by index, then "done".
  void finish_stream() {
    if (m_parser) {
      for (ChatEvent& event : m_parser->finish()) m_events.send(std::move(event));
    }
    for (auto& [index, call] : m_tool_calls) {
      if (call.name.empty()) continue;
      std::string id = call.id.empty() ? "call_" + new_uuid_v4() : call.id;
      m_events.send(ChatEvent::tool_call(std::move(id), std::move(call.name), std::move(call.arguments)));
    }
    m_tool_calls.clear();
    m_events.send(ChatEvent::done());
  }

 private:
  void handle_payload(const std::string& payload) {
    if (payload == "[DONE]") return;
    json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) return;
    const json& choices = member_or_null(chunk, "choices");
    if (!choices.is_array() || choices.empty()) return;
    const json& delta = member_or_null(choices[0], "delta");

    for (std::string_view key : {"reasoning", "reasoning_content"}) {
      const json& reasoning = member_or_null(delta, key);
      if (reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty()) {
        m_events.send(ChatEvent::thinking(reasoning.get<std::string>()));
      }
    }

    const json& content = member_or_null(delta, "content");
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      if (m_parser) {
        for (ChatEvent& event : m_parser->feed(content.get_ref<const std::string&>())) m_events.send(std::move(event));
      } else {
        m_events.send(ChatEvent::delta(content.get<std::string>()));
      }
    }

    const json& fragments = member_or_null(delta, "tool_calls");
    if (fragments.is_array()) {
      for (const json& fragment : fragments) merge_fragment(fragment);
    }

    const json& usage = member_or_null(chunk, "usage");
    uint64_t input = non_negative_integer(member_or_null(usage, "prompt_tokens")).value_or(0);
    uint64_t output = non_negative_integer(member_or_null(usage, "completion_tokens")).value_or(0);
    if (input != 0 || output != 0) m_events.send(ChatEvent::usage(input, output));
  }

  void merge_fragment(const json& fragment) {
    uint64_t index = non_negative_integer(member_or_null(fragment, "index")).value_or(0);
    PartialToolCall& call = m_tool_calls[index];
    const json& id = member_or_null(fragment, "id");
    if (id.is_string()) call.id = id.get<std::string>();
    const json& function = member_or_null(fragment, "function");
    const json& name = member_or_null(function, "name");
    if (name.is_string()) call.name += name.get_ref<const std::string&>();
    const json& arguments = member_or_null(function, "arguments");
    if (arguments.is_string()) call.arguments += arguments.get_ref<const std::string&>();
  }

  EventSender m_events;
  std::optional<LocalToolParser> m_parser;
  SseBuffer m_buffer;
  std::map<uint64_t, PartialToolCall> m_tool_calls;
  int m_status = 0;
  bool m_success = false;
  std::string m_error_body;
  bool m_error_body_cut = false;
};

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/chat/completions", base_url);
}

}  // namespace

bool is_hosted_endpoint(std::string_view base_url) {
  return base_url.find(kOpenAiHost) != std::string_view::npos || base_url.find(kOpenRouterHost) != std::string_view::npos;
}

json build_openai_request_body(const ChatRequest& request, std::string_view base_url) {
  bool hosted = is_hosted_endpoint(base_url);
  json messages = json::array();
  if (request.system && !trim_unicode(*request.system).empty()) {
    messages.push_back({{"role", "system"}, {"content", *request.system}});
  }
  for (const Msg& msg : request.messages) messages.push_back({{"role", msg.role}, {"content", msg.content}});

  json body = json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["temperature"] = float32_widened_json(request.temperature);
  body["max_tokens"] = request.max_tokens;
  bool grammar = !hosted && !request.tools.empty();
  if (hosted && !request.tools.empty()) {
    json tools = json::array();
    for (const ToolSpec& tool : request.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (!hosted) body["chat_template_kwargs"] = {{"enable_thinking", request.thinking && !grammar}};
  if (grammar) body["grammar"] = build_tool_grammar(request.tools);
  return body;
}

namespace {

// What the adapter queues and answers once its exchange has ended, however it ended.
Status conclude_exchange(OpenAiExchange& exchange, const net::HttpResult<net::ResponseHead>& outcome,
                         const EventSender& events) {
  if (outcome) {
    if (exchange.success()) {
      exchange.finish_stream();
    } else {
      events.send(ChatEvent::error(http_error_message(exchange.status(), exchange.error_body())));
    }
    return {};
  }
  switch (outcome.error().kind) {
    case net::HttpFailureKind::no_response:
      return fail(std::string(kNoResponseMessage));
    case net::HttpFailureKind::cancelled:
      return fail(std::string(kStreamStoppedMessage));
    case net::HttpFailureKind::body_failed:
    case net::HttpFailureKind::receiver_stopped:
      break;
  }
  if (exchange.success()) {
    events.send(ChatEvent::error(stream_interrupted_message(outcome.error().description)));
    exchange.finish_stream();
  } else {
    // An error body that could not be read counts as empty; one cut at the limit is read as far as it went.
    events.send(ChatEvent::error(http_error_message(exchange.status(), exchange.error_body_cut() ? exchange.error_body() : "")));
  }
  return {};
}

std::optional<LocalToolParser> parser_for(bool tool_grammar) {
  return tool_grammar ? std::optional<LocalToolParser>(LocalToolParser{}) : std::nullopt;
}

}  // namespace

Status stream_openai_compatible(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                                const EventSender& events, const net::HttpOptions& http) {
  net::HttpRequest post;
  post.method = net::HttpMethod::post;
  post.url = chat_completions_url(base_url);
  post.headers.push_back({"Content-Type", "application/json"});
  if (!api_key.empty()) post.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  if (base_url.find(kOpenRouterHost) != std::string_view::npos) {
    post.headers.push_back({"HTTP-Referer", std::string(kProductAddress)});
    post.headers.push_back({"X-Title", "Halvern"});
  }
  post.body = dump_compact(build_openai_request_body(request, base_url));

  bool grammar = !is_hosted_endpoint(base_url) && !request.tools.empty();
  OpenAiExchange exchange(events, parser_for(grammar));
  return conclude_exchange(exchange, net::perform_exchange(post, http, exchange), events);
}

Status replay_openai_response(const net::ResponseHead& head, const std::vector<std::string_view>& body_pieces,
                              const std::optional<net::HttpFailure>& failure, bool tool_grammar,
                              const EventSender& events) {
  OpenAiExchange exchange(events, parser_for(tool_grammar));
  net::HttpResult<net::ResponseHead> outcome = head;
  // As the HTTP layer does: a receiver's failure ends the exchange, empty pieces are never handed on.
  auto stopped = [](const Status& status) {
    return std::unexpected(net::HttpFailure{net::HttpFailureKind::receiver_stopped, status.error()});
  };
  if (auto status = exchange.on_head(head); !status) {
    outcome = stopped(status);
  } else {
    for (std::string_view piece : body_pieces) {
      if (piece.empty()) continue;
      if (auto received = exchange.on_body(piece); !received) {
        outcome = stopped(received);
        break;
      }
    }
  }
  if (outcome && failure) outcome = std::unexpected(*failure);
  return conclude_exchange(exchange, outcome, events);
}

}  // namespace halvern
