#pragma once

// The OpenAI Chat Completions protocol with streaming, for OpenAI, OpenRouter and self-hosted
// servers such as llama.cpp's llama-server.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "providers/chat.h"
#include "providers/sse_exchange.h"
#include "providers/sse_exchange.h"

namespace halvern {

// Hosted services are told apart from self-hosted servers by their host name in the base URL.
bool is_hosted_endpoint(std::string_view base_url);

// The request body (members sorted by name at every level): model, messages (a system message
// first when the system text is not blank), stream, temperature widened from 32 bits, max_tokens;
// function tools for a hosted endpoint; chat_template_kwargs and, with tools, the grammar for a
// self-hosted one.
json build_openai_request_body(const ChatRequest& request, std::string_view base_url);

// Posts the request to `base_url` + "/chat/completions" and queues its events on `events`:
// "thinking", "delta", "tool_call" and "usage" as the stream yields them, tool calls streamed as
// fragments at the end, then "done" (marked truncated when the finish reason was "length"); or
// "error" for an error status, a broken body, an error object in the stream, or a tool call or an
// empty answer that the token limit cut.
// Fails with "request failed before any response" when no response arrived (nothing queued),
// or with "the stream was stopped" when `http.cancel` fired (whatever was queued is moot).
// Blocks the calling thread for the whole exchange.
Status stream_openai_compatible(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                                const EventSender& events, const net::HttpOptions& http);

// The reader that `stream_openai_compatible` hands the payloads to, reading content through the
// text tool-call protocol when `tool_grammar` is set; for tests and fuzzing (`replay_sse_exchange`).
// The `hidden` texts (the API key) never appear in a provider's error message it queues.
std::unique_ptr<SsePayloadReader> make_openai_stream_reader(const EventSender& events, bool tool_grammar,
                                                            std::span<const std::string> hidden = {});

}  // namespace halvern
