#pragma once

// The Anthropic Messages API with streaming (POST /v1/messages, "stream": true).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "providers/chat.h"
#include "providers/sse_exchange.h"

namespace halvern {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The thinking budget for a limit of output tokens: half of it, rounded down, at least 1024.
uint32_t anthropic_thinking_budget(uint32_t max_tokens);

// The request body (members sorted by name): model; the messages that are not "system", as
// plain text; max_tokens (with thinking, at least the budget plus 1024); stream; temperature
// widened from 32 bits only without thinking; system when not blank; thinking with its budget;
// tools with "input_schema".
json build_anthropic_request_body(const ChatRequest& request);

// Posts the request to `base_url` + "/v1/messages" with "x-api-key" and "anthropic-version" and
// queues its events on `events`: "delta", "thinking" and "usage" as the stream yields them, an
// "error" payload's message as "error", the tool_use blocks in index order once the body has
// ended, then "done"; or one "error" for an error status, or "stream interrupted: {}" for a
// body that broke off (pending tool calls are then lost).
// Fails with "request failed before any response" when no response arrived (nothing queued),
// or with "the stream was stopped" when `http.cancel` fired.
// Blocks the calling thread for the whole exchange.
Status stream_anthropic(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                        const EventSender& events, const net::HttpOptions& http);

// The reader that `stream_anthropic` hands the payloads to; for tests and fuzzing
// (`replay_sse_exchange`).
std::unique_ptr<SsePayloadReader> make_anthropic_stream_reader(const EventSender& events);

}  // namespace halvern
