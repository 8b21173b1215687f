/*
 * Builds a Chat Completions request, posts it through `run_sse_exchange`, and lets
 * `OpenAiStreamReader` turn each streamed payload into events. Hosted endpoints get function tools
 * and stream tool-call fragments; the reader merges these by index and sends them in
 * `end_of_body`. Self-hosted endpoints with tools get a grammar instead, and their content goes
 * through `LocalToolParser`. The reader keeps two flags: `m_cut`, which follows the last finish
 * reason, and `m_shown`, which records whether anything visible was queued. Together they let the
 * end of the body report an answer cut by the token limit as an error. The API key goes to both
 * the reader and the exchange as a text to hide.
 */
#include "providers/openai.h"

#include <array>
#include <map>
#include <span>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "providers/http_errors.h"
#include "providers/local_tools.h"
#include "providers/payload_json.h"
#include "providers/sse_exchange.h"

namespace halvern {

namespace {

// Both hosts are matched as substrings anywhere in the base URL.
constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";
// Sent only to OpenRouter, as its referer header.
constexpr std::string_view kProductAddress = "https://halvern.app";

// Fragments of one streamed call: name and arguments are concatenated across chunks, and the id is
// replaced by the latest one given.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The payloads of one response turned into events.
class OpenAiStreamReader final : public SsePayloadReader {
 public:
  // `m_hidden` only views the caller's texts, so they must outlive the reader; the parser is
  // present only when a grammar was sent.
  OpenAiStreamReader(const EventSender& events, std::optional<LocalToolParser> parser,
                     std::span<const std::string> hidden)
      : m_events(events), m_parser(std::move(parser)), m_hidden(hidden) {}

  void read_payload(const std::string& payload) override { handle_payload(payload); }

  // Text still held by the parser, then the tool calls by index; "done" follows. An answer the
  // token limit cut is never passed off as a finished one: a tool call it left unfinished, or an
  // answer that had shown nothing, ends as an error instead.
  void end_of_body() override {
    // The parser goes first so text it held back is queued before any tool call.
    if (m_parser) {
      for (ChatEvent& event : m_parser->finish(m_cut)) send(std::move(event));
    }
    // One cut call cancels them all: with `m_cut` set, a call whose arguments stopped at
    // {"path":"/tm sends a single error and no call at all.
    bool cut_call = false;
    for (const auto& [index, call] : m_tool_calls) {
      if (!call.name.empty() && m_cut && !is_whole_json(call.arguments)) cut_call = true;
    }
    if (cut_call) {
      send(ChatEvent::error(std::string(kTokenLimitToolCallMessage)));
    } else {
      for (auto& [index, call] : m_tool_calls) {
        // An index that received arguments but no name is dropped.
        if (call.name.empty()) continue;
        // A provider that gave no id gets a generated one.
        std::string id = call.id.empty() ? "call_" + new_uuid_v4() : call.id;
        send(ChatEvent::tool_call(std::move(id), std::move(call.name), std::move(call.arguments)));
      }
    }
    // Clearing after sending keeps a second `end_of_body` from queuing the same calls again.
    m_tool_calls.clear();
    // Thinking and usage do not count as shown, so reasoning alone followed by finish reason
    // "length" ends as this error.
    if (m_cut && !m_shown) send(ChatEvent::error(std::string(kTokenLimitEmptyMessage)));
  }

  bool cut_at_limit() const override { return m_cut; }

  // This protocol ends a broken stream like a finished one; nothing of it reaches the page.
  void after_interruption() override {
    end_of_body();
    m_events.send(ChatEvent::done());
  }

 private:
  // Queues an event, noting whether the answer has shown anything or already ended.
  void send(ChatEvent event) {
    if (event.type == ChatEvent::Type::delta || event.type == ChatEvent::Type::tool_call || event.ends_stream()) {
      m_shown = true;
    }
    m_events.send(std::move(event));
  }

  void handle_payload(const std::string& payload) {
    // The end sentinel is ignored; the end of the body is handled by `end_of_body`.
    if (payload == "[DONE]") return;
    json chunk = json::parse(payload, nullptr, false);
    // Payloads that are not JSON are skipped without an event.
    if (chunk.is_discarded()) return;
    const json& choices = member_or_null(chunk, "choices");
    if (!choices.is_array() || choices.empty()) {
      // A provider that fails after the answer began says so in a chunk with an error object and
      // no choices, under a success status; skipping it would pass the cut answer for whole.
      const json& error = member_or_null(chunk, "error");
      if (error.is_object()) {
        const std::string* message = string_or_null(member_or_null(error, "message"));
        bool told = message && !message->empty();
        // The provider's message may quote the request, so the key is hidden from it.
        send(ChatEvent::error(told ? hide_texts(*message, m_hidden) : "unknown error"));
      }
      return;
    }
    // Only the first choice is read.
    const json& delta = member_or_null(choices[0], "delta");

    // Both names are checked, and each non-empty one is sent as thinking.
    for (std::string_view key : {"reasoning", "reasoning_content"}) {
      const json& reasoning = member_or_null(delta, key);
      if (reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty()) {
        send(ChatEvent::thinking(reasoning.get<std::string>()));
      }
    }

    const json& content = member_or_null(delta, "content");
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      // With a grammar, content goes through the parser, which may hold bytes back until the next
      // piece.
      if (m_parser) {
        for (ChatEvent& event : m_parser->feed(content.get_ref<const std::string&>())) send(std::move(event));
      } else {
        send(ChatEvent::delta(content.get<std::string>()));
      }
    }

    const json& fragments = member_or_null(delta, "tool_calls");
    if (fragments.is_array()) {
      for (const json& fragment : fragments) merge_fragment(fragment);
    }

    const std::string* reason = string_or_null(member_or_null(choices[0], "finish_reason"));
    // Only a string reason updates the flag, so a null reason in a middle chunk leaves it as it
    // was, and a later "stop" clears it.
    if (reason) m_cut = *reason == "length";

    const json& usage = member_or_null(chunk, "usage");
    uint64_t input = non_negative_integer(member_or_null(usage, "prompt_tokens")).value_or(0);
    uint64_t output = non_negative_integer(member_or_null(usage, "completion_tokens")).value_or(0);
    // Counts that are missing, negative or fractional read as zero; a chunk is reported only when
    // one of them is non-zero.
    if (input != 0 || output != 0) send(ChatEvent::usage(input, output));
  }

  void merge_fragment(const json& fragment) {
    // A fragment without an index merges into call 0.
    uint64_t index = non_negative_integer(member_or_null(fragment, "index")).value_or(0);
    PartialToolCall& call = m_tool_calls[index];
    const json& id = member_or_null(fragment, "id");
    if (id.is_string()) call.id = id.get<std::string>();
    const json& function = member_or_null(fragment, "function");
    const json& name = member_or_null(function, "name");
    // Names are appended because they may arrive split across fragments.
    if (name.is_string()) call.name += name.get_ref<const std::string&>();
    const json& arguments = member_or_null(function, "arguments");
    if (arguments.is_string()) call.arguments += arguments.get_ref<const std::string&>();
  }

  EventSender m_events;
  std::optional<LocalToolParser> m_parser;
  std::span<const std::string> m_hidden;
  std::map<uint64_t, PartialToolCall> m_tool_calls;
  bool m_cut = false;    // the last finish reason given was the token limit
  bool m_shown = false;  // a "delta", "tool_call" or final event was queued
};

}  // namespace

bool is_hosted_endpoint(std::string_view base_url) {
  return base_url.find(kOpenAiHost) != std::string_view::npos || base_url.find(kOpenRouterHost) != std::string_view::npos;
}

json build_openai_request_body(const ChatRequest& request, std::string_view base_url) {
  bool hosted = is_hosted_endpoint(base_url);
  json messages = json::array();
  // A system text made only of Unicode white space is left out.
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
  // The grammar is used only for self-hosted endpoints with tools; hosted ones get function tools
  // instead.
  bool grammar = !hosted && !request.tools.empty();
  if (hosted && !request.tools.empty()) {
    json tools = json::array();
    for (const ToolSpec& tool : request.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  // Thinking is enabled only when requested and no grammar is sent, e.g. self-hosted with thinking
  // on and one tool gives false.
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
  // An empty key sends no Authorization header.
  if (!api_key.empty()) post.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  if (base_url.find(kOpenRouterHost) != std::string_view::npos) {
    post.headers.push_back({"HTTP-Referer", std::string(kProductAddress)});
    post.headers.push_back({"X-Title", "Halvern"});
  }
  post.body = dump_compact(build_openai_request_body(request, base_url));

  // Same condition as in the body builder, so the reader parses content with `LocalToolParser`
  // exactly when a grammar was sent.
  bool grammar = !is_hosted_endpoint(base_url) && !request.tools.empty();
  // A provider's error text that repeats the request must not show the key.
  const std::array<std::string, 1> hidden = {api_key};
  // The span views the local array, which lives until the exchange below returns.
  std::span<const std::string> hidden_texts = api_key.empty() ? std::span<const std::string>() : hidden;
  auto reader = make_openai_stream_reader(events, grammar, hidden_texts);
  return run_sse_exchange(post, http, events, *reader, hidden_texts);
}

std::unique_ptr<SsePayloadReader> make_openai_stream_reader(const EventSender& events, bool tool_grammar,
                                                            std::span<const std::string> hidden) {
  // The parser is created only for the grammar case; otherwise content is passed on as deltas.
  return std::make_unique<OpenAiStreamReader>(
      events, tool_grammar ? std::optional<LocalToolParser>(LocalToolParser{}) : std::nullopt, hidden);
}

}  // namespace halvern
