#pragma once

// The streamed POST that every adapter makes: send the request, read a success response as an
// event stream and hand its payloads to the adapter, and turn every other outcome into the
// shared failure texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"
#include "providers/chat.h"

namespace halvern {

// What an adapter makes of the event-stream body of a success response. Called on the thread
// that runs the exchange, in the order the body arrives.
class SsePayloadReader {
 public:
  virtual ~SsePayloadReader() = default;
  // One "data:" payload of the body, uninterpreted.
  virtual void read_payload(const std::string& payload) = 0;
  // The body ended: queue what was held back for the end. "done" is queued after it.
  virtual void end_of_body() {}
  // Asked after `end_of_body`: whether the provider said it stopped at the token limit. The
  // "done" that ends the body then says so.
  virtual bool cut_at_limit() const { return false; }
  // Reading the body failed part-way and "stream interrupted: {}" was queued. Whatever is
  // queued now is never delivered; by default nothing is.
  virtual void after_interruption() {}
};

// Whether a streamed arguments text is one whole JSON value: the token limit can stop a provider in
// the middle of one, which then never parses.
inline bool is_whole_json(std::string_view text) { return json::accept(text.begin(), text.end()); }

// Failure of an exchange that its stream's cancel signal stopped.
inline constexpr std::string_view kStreamStoppedMessage = "the stream was stopped";

// Runs one streamed exchange and completes it as the adapter contract says:
// - a success status whose body ends: each payload to `reader`, then `reader.end_of_body()`,
//   then "done" (marked truncated when `reader.cut_at_limit()`) is queued; succeeds;
// - a success status whose body breaks off (closed early, idle limit, an event past the reader's
//   bound): "error" "stream interrupted: {}" is queued, then `reader.after_interruption()`;
//   succeeds;
// - any other status: one "error" with `http_error_message` for the status and the body (a body
//   that broke off counts as empty; one past 1 MiB is read as far as that); succeeds;
// - no response: fails with "request failed before any response", nothing queued;
// - `http.cancel` fired: fails with "the stream was stopped" (what was queued is moot).
// The `hidden` texts (an API key carried in the URL) never appear in a message queued here: the
// provider's error detail and the HTTP client's description have them replaced by "[hidden]"
// (see `hide_texts`).
// The messages never contain the URL. Blocks the calling thread for the whole exchange.
Status run_sse_exchange(const net::HttpRequest& request, const net::HttpOptions& http, const EventSender& events,
                        SsePayloadReader& reader, std::span<const std::string> hidden = {});

// A response as the HTTP client would hand it over: the head, the body in pieces, and, when the
// body did not end normally after those pieces, the failure that ended it.
struct ReplayedResponse {
  net::ResponseHead head;
  std::vector<std::string_view> body_pieces;
  std::optional<net::HttpFailure> failure;
};

// `run_sse_exchange` on a response given in full instead of one received over HTTP: the same
// reading, the same events queued, the same answer. For tests and fuzzing of the adapters' readers.
Status replay_sse_exchange(const ReplayedResponse& response, const EventSender& events, SsePayloadReader& reader,
                           std::span<const std::string> hidden = {});

// `base_url` without its trailing "/" characters, followed by `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace halvern
