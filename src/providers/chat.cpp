#include "providers/chat.h"

#include <fmt/format.h>

#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/openai.h"

namespace halvern {

namespace {

// Decodes each element of an array member with `decode_one`; the first failure names the element.
template <typename T, typename Decode>
std::vector<T> decode_each(RecordReader& reader, std::string_view key, const json* array, Decode decode_one) {
  std::vector<T> out;
  if (!array) return out;
  for (size_t i = 0; i < array->size(); ++i) {
    RecordReader element((*array)[i]);
    T value = decode_one(element);
    if (auto status = element.finish(); !status) {
      reader.fail_with(fmt::format("`{}`[{}]: {}", key, i, status.error()));
      return {};
    }
    out.push_back(std::move(value));
  }
  return out;
}

Msg decode_msg(RecordReader& reader) {
  Msg msg;
  msg.role = reader.required_string("role");
  msg.content = reader.required_string("content");
  return msg;
}

ToolSpec decode_tool_spec(RecordReader& reader) {
  ToolSpec tool;
  tool.name = reader.required_string("name");
  tool.description = reader.required_string("description");
  tool.parameters = reader.required_value("parameters");
  return tool;
}

const char* type_name(ChatEvent::Type type) {
  switch (type) {
    case ChatEvent::Type::delta: return "delta";
    case ChatEvent::Type::thinking: return "thinking";
    case ChatEvent::Type::tool_call: return "tool_call";
    case ChatEvent::Type::usage: return "usage";
    case ChatEvent::Type::done: return "done";
    case ChatEvent::Type::error: return "error";
  }
  return "error";
}

}  // namespace

Result<ChatRequest> decode_chat_request(const json& value) {
  RecordReader reader(value);
  ChatRequest request;
  request.provider = reader.required_string("provider");
  request.model = reader.required_string("model");
  const json& messages = reader.required_array("messages");
  request.messages = decode_each<Msg>(reader, "messages", reader.ok() ? &messages : nullptr, decode_msg);
  request.system = reader.nullable_string("system");
  request.temperature = reader.optional_f32("temperature", 0.7f);
  request.max_tokens = reader.optional_u32("max_tokens", 4096);
  request.thinking = reader.optional_bool("thinking", false);
  request.tools = decode_each<ToolSpec>(reader, "tools", reader.optional_array("tools"), decode_tool_spec);
  request.base_url = reader.nullable_string("base_url");
  RETURN_IF_ERROR(reader.finish());
  return request;
}

ordered_json chat_event_payload(std::string_view stream_id, const ChatEvent& event) {
  ordered_json payload = ordered_json::object();
  payload["stream_id"] = stream_id;
  payload["type"] = type_name(event.type);
  switch (event.type) {
    case ChatEvent::Type::delta:
    case ChatEvent::Type::thinking:
      payload["text"] = event.text;
      break;
    case ChatEvent::Type::tool_call:
      payload["id"] = event.id;
      payload["name"] = event.name;
      payload["arguments"] = event.arguments;
      break;
    case ChatEvent::Type::usage:
      payload["input_tokens"] = event.input_tokens;
      payload["output_tokens"] = event.output_tokens;
      break;
    case ChatEvent::Type::done:
      if (event.truncated) payload["truncated"] = true;
      break;
    case ChatEvent::Type::error:
      payload["message"] = event.text;
      break;
  }
  return payload;
}

void EventQueue::push(ChatEvent event) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_arrived.notify_one();
}

std::optional<ChatEvent> EventQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  if (!m_arrived.wait_for(lock, wait, [&] { return !m_events.empty(); })) return std::nullopt;
  ChatEvent event = std::move(m_events.front());
  m_events.pop_front();
  return event;
}

std::optional<ProviderRoute> route_provider(const ChatRequest& request) {
  const std::string& id = request.provider;
  if (id == "openai") return ProviderRoute{WireProtocol::openai_compatible, std::string(kOpenAiBaseUrl)};
  if (id == "openrouter") return ProviderRoute{WireProtocol::openai_compatible, std::string(kOpenRouterBaseUrl)};
  if (id == "local") {
    return ProviderRoute{WireProtocol::openai_compatible, request.base_url.value_or(std::string(kDefaultLocalBaseUrl))};
  }
  if (id == "anthropic") return ProviderRoute{WireProtocol::anthropic, std::string(kAnthropicBaseUrl)};
  if (id == "gemini") return ProviderRoute{WireProtocol::gemini, std::string(kGeminiBaseUrl)};
  return std::nullopt;
}

Status stream_provider(const ChatRequest& request, const std::string& api_key, const EventSender& events,
                       const net::HttpOptions& http) {
  auto route = route_provider(request);
  if (!route) {
    events.send(ChatEvent::error(fmt::format("unknown provider: {}", request.provider)));
    return {};
  }
  switch (route->protocol) {
    case WireProtocol::openai_compatible:
      return stream_openai_compatible(request, api_key, route->base_url, events, http);
    case WireProtocol::anthropic:
      return stream_anthropic(request, api_key, route->base_url, events, http);
    case WireProtocol::gemini:
      return stream_gemini(request, api_key, route->base_url, events, http);
  }
  return {};
}

}  // namespace halvern
