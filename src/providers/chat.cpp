/*
 * Decodes the page's chat request, carries a stream's events from an adapter to the stream task,
 * and dispatches a request to one of three streaming adapters. Control runs `decode_chat_request`,
 * then `stream_provider`, then `route_provider`, then the adapter. The adapter sends `ChatEvent`s
 * through an `EventSender` into an `EventQueue`. The receiving thread drains that queue with
 * `pop_for` and turns each event into a payload with `chat_event_payload`.
 */
#include "providers/chat.h"

#include <fmt/format.h>

#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/openai.h"

namespace halvern {

namespace {

// Both fields are read before `finish` reports any failure, so the element fails as a whole.
// `decode_each` names such a failure by the element's index.
Result<Msg> decode_msg(const json& value) {
  RecordReader reader(value);
  Msg msg;
  msg.role = reader.required_string("role");
  msg.content = reader.required_string("content");
  RETURN_IF_ERROR(reader.finish());
  return msg;
}

Result<ToolSpec> decode_tool_spec(const json& value) {
  RecordReader reader(value);
  ToolSpec tool;
  tool.name = reader.required_string("name");
  tool.description = reader.required_string("description");
  tool.parameters = reader.required_value("parameters");
  RETURN_IF_ERROR(reader.finish());
  return tool;
}

// The switch covers every enumerator. The trailing return is reached only for a value cast in from
// outside the enum.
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

// Every member is read before the single `finish` check. The defaults here (0.7, 4096, false)
// match the initialisers of `ChatRequest`.
Result<ChatRequest> decode_chat_request(const json& value) {
  RecordReader reader(value);
  ChatRequest request;
  request.provider = reader.required_string("provider");
  request.model = reader.required_string("model");
  const json& messages = reader.required_array("messages");
  request.messages = decode_each(reader, &messages, decode_msg, ElementFailure::named_by_index, "messages");
  request.system = reader.nullable_string("system");
  request.temperature = reader.optional_f32("temperature", 0.7f);
  request.max_tokens = reader.optional_u32("max_tokens", 4096);
  request.thinking = reader.optional_bool("thinking", false);
  request.tools =
      decode_each(reader, reader.optional_array("tools"), decode_tool_spec, ElementFailure::named_by_index, "tools");
  request.base_url = reader.nullable_string("base_url");
  RETURN_IF_ERROR(reader.finish());
  return request;
}

// Only the members of the event's type are added. A "done" event that was not cut carries just
// `stream_id` and `type`.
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
  // Notifying after the lock is released spares the woken receiver from blocking at once on a
  // mutex the sender still holds.
  m_arrived.notify_one();
}

std::optional<ChatEvent> EventQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  // The predicate form covers spurious wakeups and events pushed before the wait began. It returns
  // nothing only when the queue is still empty at the timeout, and a zero wait checks once without
  // blocking.
  if (!m_arrived.wait_for(lock, wait, [&] { return !m_events.empty(); })) return std::nullopt;
  ChatEvent event = std::move(m_events.front());
  m_events.pop_front();
  return event;
}

std::optional<ProviderRoute> route_provider(const ChatRequest& request) {
  const ProviderEntry* entry = find_provider(request.provider);
  if (!entry) return std::nullopt;
  // Both conditions must hold. For "local" with `base_url` set, the request's address is used. For
  // any other entry, or with no `base_url`, the catalogue's address is used and the request's is
  // ignored.
  if (entry->request_may_set_base_url && request.base_url) return ProviderRoute{entry->protocol, *request.base_url};
  return ProviderRoute{entry->protocol, entry->base_url};
}

Status stream_provider(const ChatRequest& request, const std::string& api_key, const EventSender& events,
                       const net::HttpOptions& http) {
  auto route = route_provider(request);
  if (!route) {
    // An unknown provider ends the stream with an "error" event, and the status stays success, so
    // the caller treats it as a stream that finished normally.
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
  // Reached only for a protocol value outside the enum, in which case nothing is queued.
  return {};
}

}  // namespace halvern
