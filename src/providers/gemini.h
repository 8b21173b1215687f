#pragma once

// The Gemini API's streamGenerateContent method with server-sent events ("alt=sse").

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "providers/chat.h"
#include "providers/sse_exchange.h"

namespace halvern {

// Every byte but an ASCII letter or digit written as "%" and two upper-case hex digits.
std::string percent_encode_key(std::string_view key);

// `base_url` + "/v1beta/models/{model}:streamGenerateContent?alt=sse&key={key}", the key
// encoded by `percent_encode_key`. A model id is written unchanged when it holds only ASCII
// letters, digits, "-", ".", "_" and "~", as every Gemini model id does; any other byte is
// percent-encoded, so a model id from the settings cannot lead the request (and the key) to
// another path, query or fragment.
std::string gemini_stream_url(std::string_view base_url, std::string_view model, std::string_view key);

// The request body (members sorted by name): contents with the roles "user" and "model" (system
// messages dropped), generationConfig, systemInstruction when the system text is not blank,
// functionDeclarations when there are tools. `thinking` is not represented.
json build_gemini_request_body(const ChatRequest& request);

// Posts the request with the key in the query string and queues its events on `events`, chunk
// by chunk: the first candidate's texts ("thinking" for thought parts, "delta" otherwise) and
// function calls ("tool_call" at once), the chunk's usage, and a "thinking" note
// "\n[stopped: {}]" for a finish reason other than "STOP" and "FINISH_REASON_UNSPECIFIED"; an
// "error" for a chunk that carries an error object instead of candidates; then "done". An error
// status gives one "error"; a body that broke off "stream interrupted: {}".
// The key (raw or encoded) never appears in a queued error message or in the failure: where a
// provider or the HTTP client would repeat it, it reads "[hidden]" (see `hide_texts`).
// Fails with "request failed before any response" when no response arrived (nothing queued),
// or with "the stream was stopped" when `http.cancel` fired.
// Blocks the calling thread for the whole exchange.
Status stream_gemini(const ChatRequest& request, const std::string& api_key, std::string_view base_url,
                     const EventSender& events, const net::HttpOptions& http);

// The reader that `stream_gemini` hands the payloads to, hiding the `hidden` texts (which must
// outlive it) in error messages; for tests and fuzzing (`replay_sse_exchange`).
std::unique_ptr<SsePayloadReader> make_gemini_stream_reader(const EventSender& events,
                                                            std::span<const std::string> hidden);

}  // namespace halvern
