#include "providers/openai.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "providers/local_tools.h"
#include "providers/payload_json.h"
#include "providers/sse_exchange.h"

namespace halvern {

namespace {

constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";
constexpr std::string_view kProductAddress = "https://halvern.app";

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The payloads of one response turned into events.
class OpenAiStreamReader final : public SsePayloadReader {
 public:
  OpenAiStreamReader(const EventSender& events, std::optional<LocalToolParser> parser)
      : m_events(events), m_parser(std::move(parser)) {}

  void read_payload(const std::string& payload) override { handle_payload(payload); }

  // Text still held by the parser, then the tool calls by index; "done" follows.
  void end_of_body() override {
    if (m_parser) {
      for (ChatEvent& event : m_parser->finish()) m_events.send(std::move(event));
    }
    for (auto& [index, call] : m_tool_calls) {
      if (call.name.empty()) continue;
      std::string id = call.id.empty() ? "call_" + new_uuid_v4() : call.id;
      m_events.send(ChatEvent::tool_call(std::move(id), std::move(call.name), std::move(call.arguments)));
    }
    m_tool_calls.clear();
  }

  // This protocol ends a broken stream like a finished one; nothing of it reaches the page.
  void after_interruption() override {
    end_of_body();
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
  std::map<uint64_t, PartialToolCall> m_tool_calls;
};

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

Status stream_openai_compatible(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                                const EventSender& events, const net::HttpOptions& http) {
  net::HttpRequest post;
  post.method = net::HttpMethod::post;
  post.url = endpoint_url(base_url, "/chat/completions");
  post.headers.push_back({"Content-Type", "application/json"});
  if (!api_key.empty()) post.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  if (base_url.find(kOpenRouterHost) != std::string_view::npos) {
    post.headers.push_back({"HTTP-Referer", std::string(kProductAddress)});
    post.headers.push_back({"X-Title", "Halvern"});
  }
  post.body = dump_compact(build_openai_request_body(request, base_url));

  bool grammar = !is_hosted_endpoint(base_url) && !request.tools.empty();
  auto reader = make_openai_stream_reader(events, grammar);
  return run_sse_exchange(post, http, events, *reader);
}

std::unique_ptr<SsePayloadReader> make_openai_stream_reader(const EventSender& events, bool tool_grammar) {
  return std::make_unique<OpenAiStreamReader>(
      events, tool_grammar ? std::optional<LocalToolParser>(LocalToolParser{}) : std::nullopt);
}

}  // namespace halvern
