#pragma once

// HTTP exchanges over libcurl, one easy handle (hence one connection) per exchange, TLS checked
// against the system's trusted certificates, only http and https, also after redirects.
//
// Messages never contain the request URL: some providers carry a key in the query string.
// Descriptions come from libcurl ("Could not resolve host: x", "Failed to connect to 127.0.0.1
// port 9 after 0 ms: Connection refused") or from this layer ("no data received for 300 seconds",
// "the response header is too large").
//
// Every function here blocks the calling thread until the exchange has ended; call them from a
// worker thread, never from the GTK thread. They may run on any number of threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvern::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent for POST only
};

// When an exchange should be abandoned: its stop_token was stopped, or `marked` (if set) answers
// true. The token wakes a waiting exchange at once; `marked` is polled about every 50 ms and from
// libcurl's progress callback, so an exchange ends within a quarter of a second either way.
class CancelSignal {
 public:
  CancelSignal() = default;
  explicit CancelSignal(std::stop_token stop, std::function<bool()> marked = {})
      : m_stop(std::move(stop)), m_marked(std::move(marked)) {}

  bool requested() const { return m_stop.stop_requested() || (m_marked && m_marked()); }
  const std::stop_token& stop_token() const { return m_stop; }

 private:
  std::stop_token m_stop;
  std::function<bool()> m_marked;
};

// Limits and settings of one exchange. A zero duration means "no limit".
struct HttpOptions {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest time without receiving (or sending) a single byte, from the start to the end of the
  // body. A body that keeps arriving is never cut by it.
  std::chrono::milliseconds idle_timeout{300'000};
  // The whole exchange, from connecting until the body has ended.
  std::chrono::milliseconds total_timeout{0};
  // 0: a redirect status is the response. Otherwise redirects (to http or https only) are
  // followed, at most this many in a row; one more fails the exchange before any response.
  int max_redirects = 0;
  std::string user_agent;  // empty: no User-Agent header
  CancelSignal cancel;
};

// The status line and headers of the final response (never of a redirect or a 1xx response).
struct ResponseHead {
  int status = 0;
  std::string reason;  // as the server wrote it on the status line; empty under HTTP/2
  std::vector<HttpHeader> headers;
  std::optional<uint64_t> content_length;  // the declared length, when it is an exact number

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Type header's value, or the empty text.
  std::string content_type() const;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// Receives one response as it arrives, on the thread that runs the exchange.
// A failure returned by either function ends the exchange (kind `receiver_stopped`).
class ResponseReceiver {
 public:
  virtual ~ResponseReceiver() = default;
  // Called once, when the final response's headers are complete, before any body piece.
  virtual Status on_head(const ResponseHead&) { return {}; }
  // Called for each piece of the body as it arrives; pieces are never empty.
  virtual Status on_body(std::string_view piece) = 0;
};

enum class HttpFailureKind {
  no_response,       // nothing usable arrived: refused, name or TLS failure, closed or timed out before the head
  body_failed,       // the head arrived, then reading the body failed (closed early, idle or total limit)
  receiver_stopped,  // the receiver returned a failure; `description` is its message
  cancelled,         // the CancelSignal fired
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string description;
};

template <typename T>
using HttpResult = std::expected<T, HttpFailure>;

// Runs one exchange, handing the response to `receiver` as it arrives. On success the body has
// been received whole; the head is returned again for convenience. `receiver.on_head` has been
// called exactly when the outcome is a success, `body_failed` or `receiver_stopped`; a request
// that is refused before sending (a header value with a line break) fails with `no_response`.
HttpResult<ResponseHead> perform_exchange(const HttpRequest& request, const HttpOptions& options,
                                          ResponseReceiver& receiver);

struct HttpResponse {
  ResponseHead head;
  std::string body;
  // The body is longer than the limit given to `http_get`. Reading stopped at once: `body` holds
  // the first limit + 1 bytes, or nothing when the declared length was already over the limit
  // (then `head.content_length` says how long the body is).
  bool body_over_limit = false;
};

// A GET that collects the whole body in memory, but never more than `max_body_bytes` + 1 bytes of
// it (see `body_over_limit`); SIZE_MAX means no limit.
HttpResult<HttpResponse> http_get(const std::string& url, const HttpOptions& options, size_t max_body_bytes);

// The standard reason phrase of a status code ("Not Found"), or nothing for an unregistered code.
std::optional<std::string_view> standard_reason_phrase(int status);

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(int status);

}  // namespace halvern::net
