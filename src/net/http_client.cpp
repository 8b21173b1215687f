/*
 * Performs one HTTP GET or POST through libcurl's multi interface, with a loop on the calling
 * thread that checks for cancellation and for silence between short polls. An `Exchange` holds the
 * state that libcurl's callbacks share. It parses header lines into a `ResponseHead`, skips 1xx
 * and followed redirect responses, and hands the final head and then each body piece to a
 * `ResponseReceiver`, remembering why the exchange was cut short. `perform_exchange` turns
 * libcurl's outcome and that reason into an `HttpFailure`. `http_get` collects the body up to a
 * byte limit, and the reason-phrase table lets a status be printed with its standard phrase.
 */
#include "net/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace halvern::net {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for network activity lasts before the cancel mark and the idle limit are
// looked at again.
constexpr int kPollIntervalMs = 50;

// `curl_global_init` must run before any handle is created; `call_once` makes concurrent first
// callers wait until it has run.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Deleters that let every return of `perform_exchange` free libcurl's handles and header list.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Compares ASCII letters without regard to case, as header names require; strings of different
// lengths never match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Strips spaces and tabs from the front, and also CR and LF from the end.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The digit check rejects signs and spaces that `from_chars` alone would let through or stop at.
// "12a" gives nothing, and so does "18446744073709551616", which overflows `uint64_t`.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// 30000 ms reads "30 seconds", and 1500 ms reads "1500 ms".
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} seconds", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// The state of one exchange, shared with libcurl's callbacks.
class Exchange {
 public:
  // The idle clock starts here, so time spent connecting counts toward the idle limit.
  Exchange(const HttpOptions& options, ResponseReceiver& receiver)
      : m_options(options), m_receiver(receiver), m_last_activity(Clock::now()) {}

  // Why the loop or a callback ended the exchange; it stays `none` when libcurl ends the transfer
  // on its own.
  enum class Abort { none, cancelled, idle };

  // Trampolines from libcurl's C callbacks to this object. Returning anything other than the byte
  // count makes libcurl fail the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->header_line(std::string_view(data, size * count));
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->body_piece(std::string_view(data, size * count));
  }
  // Upload progress counts as activity, so a large POST body still being sent is not taken for
  // silence. A nonzero return makes libcurl abort the transfer.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(self);
    if (uploaded != exchange->m_uploaded) {
      exchange->m_uploaded = uploaded;
      exchange->touch();
    }
    return exchange->should_abort() ? 1 : 0;
  }

  // Looks at the cancel signal and the idle limit; remembers why the exchange must end.
  bool should_abort() {
    // Once a reason is set it is kept, and cancellation is looked at before the idle limit.
    if (m_abort != Abort::none) return true;
    if (m_options.cancel.requested()) {
      m_abort = Abort::cancelled;
    } else if (m_options.idle_timeout.count() > 0 && Clock::now() - m_last_activity > m_options.idle_timeout) {
      m_abort = Abort::idle;
    }
    return m_abort != Abort::none;
  }

  // Delivers the head if the transfer ended without its closing blank line being seen.
  Status deliver_head_if_missing(CURL* easy) {
    // The head is never delivered twice, so a receiver that already got it, or already refused it,
    // is not called again.
    if (m_head_delivered) return {};
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // A status parsed from a status line is kept; libcurl's response code is used only when no
    // status line was seen.
    if (m_current.status == 0) m_current.status = static_cast<int>(code);
    return deliver_head();
  }

  HttpFailure failure_for(CURLcode code, const char* error_buffer) const {
    // The receiver's own error comes first, because its refusal caused the abort. After that comes
    // cancellation, and only then does the kind depend on whether a head came out.
    if (m_receiver_error) return {HttpFailureKind::receiver_stopped, *m_receiver_error};
    if (m_abort == Abort::cancelled) return {HttpFailureKind::cancelled, "the exchange was cancelled"};
    HttpFailureKind kind = m_head_delivered ? HttpFailureKind::body_failed : HttpFailureKind::no_response;
    if (m_abort == Abort::idle) {
      return {kind, fmt::format("no data received for {}", describe_duration(m_options.idle_timeout))};
    }
    if (auto own = own_description(code, error_buffer)) return {kind, *own};
    // The error buffer starts zeroed, so an empty buffer means libcurl wrote nothing there and the
    // code's generic text is used.
    std::string description = error_buffer && *error_buffer ? error_buffer : curl_easy_strerror(code);
    return {kind, description};
  }

  // Where libcurl's words would mislead, what happened in words of our own. libcurl keeps the
  // first error of a transfer in its buffer, so an earlier retried fault (a reused connection that
  // was reset) can stand in for the one that ended it; the code is the final cause. A header line
  // longer than libcurl accepts ends the transfer as if memory had run out.
  std::optional<std::string> own_description(CURLcode code, const char* error_buffer) const {
    // Reports the limit from the options rather than libcurl's wording.
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      return fmt::format("Maximum ({}) redirects followed", m_options.max_redirects);
    }
    // Once a head is out, an out-of-memory code is taken as stated and not read as an oversized
    // header.
    if (m_head_delivered) return std::nullopt;
    std::string_view buffer = error_buffer ? error_buffer : "";
    if (code == CURLE_OUT_OF_MEMORY || buffer.starts_with("Too large response headers")) {
      return "the response header is too large";
    }
    return std::nullopt;
  }

  bool head_delivered() const { return m_head_delivered; }
  const ResponseHead& head() const { return m_current; }
  bool follow_redirects() const { return m_options.max_redirects > 0; }

 private:
  void touch() { m_last_activity = Clock::now(); }

  // Returning the line's size lets the transfer go on; a 0 from a refused head ends it.
  size_t header_line(std::string_view line) {
    touch();
    // Once the final head is out, only trailers can follow; they are not part of the head.
    if (m_head_delivered) return line.size();
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". "HTTP/2 200" has no second
    // space, so it gives 200 and an empty reason. A code of 1000 or more, or one that is not a
    // number, gives 0.
    if (text.starts_with("HTTP/")) {
      // A new response begins: after a redirect or a 1xx, the earlier head is forgotten.
      m_current = ResponseHead{};
      size_t space = text.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = text.substr(space + 1);
        size_t code_end = rest.find(' ');
        auto code = parse_decimal(rest.substr(0, code_end));
        m_current.status = code && *code < 1000 ? static_cast<int>(*code) : 0;
        if (code_end != std::string_view::npos) m_current.reason = std::string(trim_http_space(rest.substr(code_end + 1)));
      }
      return line.size();
    }
    // A blank line ends a head. Without a status, or for a 1xx or a followed redirect, nothing is
    // delivered, and the next status line starts over.
    if (text.empty()) {
      if (m_current.status == 0 || is_intermediate(m_current)) return line.size();
      return deliver_head() ? line.size() : 0;
    }
    size_t colon = text.find(':');
    // Lines without a colon, such as folded continuations, are dropped.
    if (colon == std::string_view::npos) return line.size();
    HttpHeader header{std::string(trim_http_space(text.substr(0, colon))),
                      std::string(trim_http_space(text.substr(colon + 1)))};
    // A later Content-Length replaces an earlier one, and a value that is not a plain number
    // leaves it empty.
    if (equals_ignoring_ascii_case(header.name, "content-length")) m_current.content_length = parse_decimal(header.value);
    m_current.headers.push_back(std::move(header));
    return line.size();
  }

  // Decides which heads are passed over, so that only the final response reaches the receiver.
  bool is_intermediate(const ResponseHead& head) const {
    if (head.status >= 100 && head.status <= 199) return true;
    // libcurl follows a 3xx with a Location (304 excepted); the next response replaces it.
    return follow_redirects() && head.status >= 300 && head.status <= 399 && head.status != 304 &&
           head.header("location").has_value();
  }

  Status deliver_head() {
    // Set before the receiver is asked, so a refused head also counts as delivered and
    // `deliver_head_if_missing` leaves it alone.
    m_head_delivered = true;
    auto accepted = m_receiver.on_head(m_current);
    if (!accepted) {
      m_receiver_error = accepted.error();
      return accepted;
    }
    return {};
  }

  size_t body_piece(std::string_view piece) {
    touch();
    // An empty piece returns 0, which equals its size, so libcurl goes on.
    if (piece.empty()) return 0;
    if (!m_head_delivered) {
      // A body without a head cannot come from HTTP/1.1 or HTTP/2; read it as the response anyway.
      if (!deliver_head()) return 0;
    }
    auto accepted = m_receiver.on_body(piece);
    if (!accepted) {
      m_receiver_error = accepted.error();
      return 0;  // anything but the piece's size makes libcurl end the transfer
    }
    return piece.size();
  }

  const HttpOptions& m_options;
  ResponseReceiver& m_receiver;
  ResponseHead m_current;
  bool m_head_delivered = false;
  std::optional<std::string> m_receiver_error;
  Abort m_abort = Abort::none;
  Clock::time_point m_last_activity;
  curl_off_t m_uploaded = 0;
};

// The view is built with an explicit length so that the NUL byte is among the characters searched
// for.
bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The first header with a matching name wins, whatever the case.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (equals_ignoring_ascii_case(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

// Empty when the response has no Content-Type.
std::string ResponseHead::content_type() const { return header("content-type").value_or(""); }

// The request's headers and user agent are checked before any libcurl handle exists, so a rejected
// request costs nothing.
HttpResult<ResponseHead> perform_exchange(const HttpRequest& request, const HttpOptions& options,
                                          ResponseReceiver& receiver) {
  ensure_curl_initialised();
  // A line break in a header value would let it write further headers of its own.
  for (const auto& header : request.headers) {
    if (has_line_break(header.name) || has_line_break(header.value)) {
      return std::unexpected(HttpFailure{HttpFailureKind::no_response,
                                         fmt::format("the header {} contains a line break", header.name)});
    }
  }
  if (has_line_break(options.user_agent)) {
    return std::unexpected(HttpFailure{HttpFailureKind::no_response, "the user agent contains a line break"});
  }

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(HttpFailure{HttpFailureKind::no_response, "cannot create an HTTP client"});

  Exchange exchange(options, receiver);
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList header_list;
  // `curl_slist_append` returns null on failure, and then the list is kept without that line. On
  // success the returned head can be the same pointer already held, and a plain `reset` would free
  // it; `release` first prevents that.
  auto append_header = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended) {
      (void)header_list.release();
      header_list.reset(extended);
    }
  };
  for (const auto& header : request.headers) append_header(fmt::format("{}: {}", header.name, header.value));

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Only http and https may be used, for the first URL and for every redirect target.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, because it runs on worker threads here.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // Proxy CONNECT responses do not reach `header_line`, so they cannot be taken for the server's
  // head.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A zero duration sets no limit and leaves libcurl's default.
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (options.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (!options.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (request.method == HttpMethod::post) {
    // Without this, libcurl waits for a "100 Continue" before sending a large body.
    append_header("Expect:");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // POSTFIELDS keeps a pointer to the body, so `request.body` must stay unchanged until this
    // function returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
  // The transfer-info callback, and with it cancellation and the idle check inside a transfer,
  // runs only with progress turned on.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    return std::unexpected(HttpFailure{HttpFailureKind::no_response, "cannot start the HTTP exchange"});
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // Wakes the wait below as soon as the token is stopped; gone before the multi handle is.
    CURLM* raw_multi = multi.get();
    // A token already stopped runs the callback at once. The wakeup cuts `curl_multi_poll` short,
    // so cancellation does not wait for the poll to time out.
    std::stop_callback wake(options.cancel.stop_token(), [raw_multi] { curl_multi_wakeup(raw_multi); });
    while (true) {
      int running = 0;
      // Every callback of the Exchange runs inside this call, on this thread.
      CURLMcode status = curl_multi_perform(raw_multi, &running);
      if (status != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(status));
        break;
      }
      if (running == 0) {
        int queued = 0;
        // With one transfer on the multi handle, its DONE message carries the final result code.
        while (CURLMsg* message = curl_multi_info_read(raw_multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        finished = true;
        break;
      }
      // Checked on each round, so cancellation or silence takes effect within about
      // `kPollIntervalMs` even when libcurl calls nothing.
      if (exchange.should_abort()) break;
      status = curl_multi_poll(raw_multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (status != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(status));
        break;
      }
    }
  }
  // Removing the handle closes its connection: an abandoned exchange stops at once.
  curl_multi_remove_handle(multi.get(), handle);

  // A response without a closing blank line, for instance one cut off at a clean end, still gets
  // its head delivered.
  if (finished && result == CURLE_OK) {
    if (auto delivered = exchange.deliver_head_if_missing(handle); !delivered) {
      return std::unexpected(HttpFailure{HttpFailureKind::receiver_stopped, delivered.error()});
    }
    return exchange.head();
  }
  // Leaving the loop through `should_abort` gives no code of its own, so the exchange is reported
  // as aborted.
  if (!finished && result == CURLE_OK) result = CURLE_ABORTED_BY_CALLBACK;
  return std::unexpected(exchange.failure_for(result, error_buffer));
}

namespace {

// Keeps at most limit + 1 bytes of the body: one byte past the limit is enough to know it is over.
class CollectingReceiver final : public ResponseReceiver {
 public:
  explicit CollectingReceiver(size_t limit) : m_limit(limit) {}

  Status on_head(const ResponseHead& head) override {
    // The head is copied so that `http_get` can return it even when the body was stopped.
    this->head = head;
    // A declared length already over the limit needs no body to tell.
    if (head.content_length && *head.content_length > m_limit) return stop_over_limit();
    return {};
  }

  Status on_body(std::string_view piece) override {
    size_t room = m_limit - body.size();  // body.size() <= m_limit while the exchange runs
    if (piece.size() <= room) {
      body.append(piece);
      return {};
    }
    // Keeps exactly one byte past the limit. With a limit of 10, 8 bytes held and a 5-byte piece,
    // the room is 2 and 3 bytes are appended, for 11 in all.
    body.append(piece.substr(0, room + 1));
    return stop_over_limit();
  }

  ResponseHead head;
  std::string body;
  bool over_limit = false;

 private:
  Status stop_over_limit() {
    over_limit = true;
    return fail("the body is larger than the limit");
  }

  size_t m_limit;
};

}  // namespace

// A stop for size is not a failure: the head and the cut body come back with `body_over_limit`
// set. When Content-Length already passes the limit, the body is empty.
HttpResult<HttpResponse> http_get(const std::string& url, const HttpOptions& options, size_t max_body_bytes) {
  CollectingReceiver collector(max_body_bytes);
  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = url;
  auto outcome = perform_exchange(request, options, collector);
  if (!outcome && !(outcome.error().kind == HttpFailureKind::receiver_stopped && collector.over_limit)) {
    return std::unexpected(outcome.error());
  }
  HttpResponse response;
  response.head = std::move(collector.head);
  response.body = std::move(collector.body);
  response.body_over_limit = collector.over_limit;
  return response;
}

// Codes outside the table give nothing.
std::optional<std::string_view> standard_reason_phrase(int status) {
  // The IANA HTTP Status Code Registry.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_with_reason(int status) {
  auto phrase = standard_reason_phrase(status);
  // 200 gives "200 OK", and 418 gives "418 <unknown status code>".
  return fmt::format("{} {}", status, phrase ? *phrase : "<unknown status code>");
}

}  // namespace halvern::net
