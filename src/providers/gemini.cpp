#include "providers/gemini.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "providers/http_errors.h"
#include "providers/payload_json.h"
#include "providers/sse_exchange.h"

namespace halvern {

namespace {

bool is_ascii_alphanumeric(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes outside the unreserved characters of RFC 3986 written as "%XX".
std::string percent_encode_path_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The events of one response, after the GenerateContentResponse of the Gemini API reference
// (ai.google.dev, "Generating content"). Every chunk stands alone.
class GeminiStreamReader final : public SsePayloadReader {
 public:
  GeminiStreamReader(const EventSender& events, std::span<const std::string> hidden)
      : m_events(events), m_hidden(hidden) {}

  void read_payload(const std::string& payload) override {
    json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) return;
    const json& candidates = member_or_null(chunk, "candidates");
    if (!candidates.is_array() || candidates.empty()) {
      // The API ends a stream that fails after it began with a chunk holding an error object and
      // no candidates, under a success status; skipping it would pass the cut answer for whole.
      const json& error = member_or_null(chunk, "error");
      if (error.is_object()) {
        const std::string* message = string_or_null(member_or_null(error, "message"));
        bool told = message && !message->empty();
        m_events.send(ChatEvent::error(told ? hide_texts(*message, m_hidden) : "unknown error"));
        return;
      }
      // A prompt the provider refuses to answer comes back as a chunk with a block reason and no
      // candidates; skipping it would end the turn as a finished, empty answer with no word why.
      const std::string* blocked = string_or_null(member_or_null(member_or_null(chunk, "promptFeedback"), "blockReason"));
      if (blocked) {
        m_events.send(ChatEvent::error(fmt::format("The provider blocked the prompt ({}).", hide_texts(*blocked, m_hidden))));
      }
      return;
    }
    const json& candidate = candidates[0];
    const json& parts = member_or_null(member_or_null(candidate, "content"), "parts");
    if (parts.is_array()) {
      for (const json& part : parts) read_part(part);
    }

    const json& usage = member_or_null(chunk, "usageMetadata");
    uint64_t input = non_negative_integer(member_or_null(usage, "promptTokenCount")).value_or(0);
    uint64_t output = non_negative_integer(member_or_null(usage, "candidatesTokenCount")).value_or(0);
    if (input != 0 || output != 0) m_events.send(ChatEvent::usage(input, output));

    const std::string* reason = string_or_null(member_or_null(candidate, "finishReason"));
    if (reason) m_cut = *reason == "MAX_TOKENS";
    if (reason && *reason != "STOP" && *reason != "FINISH_REASON_UNSPECIFIED") {
      m_events.send(ChatEvent::thinking(fmt::format("\n[stopped: {}]", *reason)));
    }
  }

  // Function calls arrive whole, so one the token limit cut never arrives at all: an answer cut
  // before it showed anything ends as an error instead of an empty success.
  void end_of_body() override {
    if (m_cut && !m_shown) m_events.send(ChatEvent::error(std::string(kTokenLimitEmptyMessage)));
  }

  bool cut_at_limit() const override { return m_cut; }

 private:
  void read_part(const json& part) {
    const json& thought = member_or_null(part, "thought");
    bool is_thought = thought.is_boolean() && thought.get<bool>();
    const std::string* text = string_or_null(member_or_null(part, "text"));
    if (text && !text->empty()) m_events.send(is_thought ? ChatEvent::thinking(*text) : ChatEvent::delta(*text));
    m_shown = m_shown || (text && !text->empty() && !is_thought);

    const json& call = member_or_null(part, "functionCall");
    const std::string* name = string_or_null(member_or_null(call, "name"));
    if (!name || name->empty()) return;
    // The members of `json` are kept sorted, so the arguments come out in ascending key order.
    auto args = call.find("args");
    std::string arguments = args == call.end() ? "{}" : dump_compact(*args);
    m_events.send(ChatEvent::tool_call("call_" + new_uuid_v4(), *name, std::move(arguments)));
    m_shown = true;
  }

  EventSender m_events;
  std::span<const std::string> m_hidden;
  bool m_cut = false;    // the last finish reason given was the token limit
  bool m_shown = false;  // answer text or a tool call was queued
};

}  // namespace

std::string percent_encode_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string gemini_stream_url(std::string_view base_url, std::string_view model, std::string_view key) {
  return endpoint_url(base_url, fmt::format("/v1beta/models/{}:streamGenerateContent?alt=sse&key={}",
                                            percent_encode_path_segment(model), percent_encode_key(key)));
}

json build_gemini_request_body(const ChatRequest& request) {
  json contents = json::array();
  for (const Msg& msg : request.messages) {
    if (msg.role == "system") continue;
    contents.push_back({{"role", msg.role == "assistant" ? "model" : "user"},
                        {"parts", json::array({{{"text", msg.content}}})}});
  }
  json body = json::object();
  body["contents"] = std::move(contents);
  body["generationConfig"] = {{"temperature", float32_widened_json(request.temperature)},
                              {"maxOutputTokens", request.max_tokens}};
  if (request.system && !trim_unicode(*request.system).empty()) {
    body["systemInstruction"] = {{"parts", json::array({{{"text", *request.system}}})}};
  }
  if (!request.tools.empty()) {
    json declarations = json::array();
    for (const ToolSpec& tool : request.tools) {
      declarations.push_back({{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}});
    }
    body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

Status stream_gemini(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                     const EventSender& events, const net::HttpOptions& http) {
  net::HttpRequest post;
  post.method = net::HttpMethod::post;
  post.url = gemini_stream_url(base_url, request.model, api_key);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = dump_compact(build_gemini_request_body(request));
  // The key travels in the URL: a provider or proxy that repeats the URL must not show it.
  const std::array<std::string, 2> hidden = {api_key, percent_encode_key(api_key)};
  GeminiStreamReader reader(events, hidden);
  return run_sse_exchange(post, http, events, reader, hidden);
}

std::unique_ptr<SsePayloadReader> make_gemini_stream_reader(const EventSender& events,
                                                            std::span<const std::string> hidden) {
  return std::make_unique<GeminiStreamReader>(events, hidden);
}

}  // namespace halvern
