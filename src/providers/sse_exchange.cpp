#include "providers/sse_exchange.h"

#include <fmt/format.h>

#include "providers/http_errors.h"
#include "providers/sse.h"

namespace halvern {

namespace {

// An error body is only read for its message; an endless one must not fill the memory.
constexpr size_t kMaxErrorBody = 1024 * 1024;

// The response as it arrives: event-stream payloads of a success, the body of anything else.
class SseReceiver final : public net::ResponseReceiver {
 public:
  explicit SseReceiver(SsePayloadReader& reader) : m_reader(reader) {}

  Status on_head(const net::ResponseHead& head) override {
    m_status = head.status;
    m_success = head.is_success();
    return {};
  }

  Status on_body(std::string_view piece) override {
    if (!m_success) {
      m_error_body.append(piece);
      if (m_error_body.size() > kMaxErrorBody) {
        m_error_body.resize(kMaxErrorBody);
        m_error_body_cut = true;
        return fail("the error body is too large");
      }
      return {};
    }
    for (const std::string& payload : drain_sse_events(m_buffer, piece)) m_reader.read_payload(payload);
    if (m_buffer.overflow()) return fail(*m_buffer.overflow());
    return {};
  }

  bool success() const { return m_success; }
  int status() const { return m_status; }
  bool error_body_cut() const { return m_error_body_cut; }
  const std::string& error_body() const { return m_error_body; }

 private:
  SsePayloadReader& m_reader;
  SseBuffer m_buffer;
  int m_status = 0;
  bool m_success = false;
  std::string m_error_body;
  bool m_error_body_cut = false;
};

// What the exchange queues and answers once the response has ended, however it ended.
Status conclude_exchange(const SseReceiver& receiver, const net::HttpResult<net::ResponseHead>& outcome,
                         const EventSender& events, SsePayloadReader& reader, std::span<const std::string> hidden) {
  if (outcome) {
    if (receiver.success()) {
      reader.end_of_body();
      events.send(ChatEvent::done(reader.cut_at_limit()));
    } else {
      events.send(ChatEvent::error(http_error_message(receiver.status(), receiver.error_body(), hidden)));
    }
    return {};
  }
  switch (outcome.error().kind) {
    case net::HttpFailureKind::no_response:
      return fail(std::string(kNoResponseMessage));
    case net::HttpFailureKind::cancelled:
      return fail(std::string(kStreamStoppedMessage));
    case net::HttpFailureKind::body_failed:
    case net::HttpFailureKind::receiver_stopped:
      break;
  }
  if (receiver.success()) {
    events.send(ChatEvent::error(stream_interrupted_message(hide_texts(outcome.error().description, hidden))));
    reader.after_interruption();
  } else {
    // An error body that could not be read counts as empty; one cut at the limit is read as far as it went.
    std::string_view body = receiver.error_body_cut() ? std::string_view(receiver.error_body()) : std::string_view();
    events.send(ChatEvent::error(http_error_message(receiver.status(), body, hidden)));
  }
  return {};
}

}  // namespace

Status run_sse_exchange(const net::HttpRequest& request, const net::HttpOptions& http, const EventSender& events,
                        SsePayloadReader& reader, std::span<const std::string> hidden) {
  SseReceiver receiver(reader);
  auto outcome = net::perform_exchange(request, http, receiver);
  return conclude_exchange(receiver, outcome, events, reader, hidden);
}

Status replay_sse_exchange(const ReplayedResponse& response, const EventSender& events, SsePayloadReader& reader,
                           std::span<const std::string> hidden) {
  SseReceiver receiver(reader);
  net::HttpResult<net::ResponseHead> outcome = response.head;
  // As the HTTP client does: a failure of the receiver ends the exchange; empty pieces are not handed on.
  auto stopped = [](const Status& status) {
    return std::unexpected(net::HttpFailure{net::HttpFailureKind::receiver_stopped, status.error()});
  };
  if (auto status = receiver.on_head(response.head); !status) {
    outcome = stopped(status);
  } else {
    for (std::string_view piece : response.body_pieces) {
      if (piece.empty()) continue;
      if (auto received = receiver.on_body(piece); !received) {
        outcome = stopped(received);
        break;
      }
    }
  }
  if (outcome && response.failure) outcome = std::unexpected(*response.failure);
  return conclude_exchange(receiver, outcome, events, reader, hidden);
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

}  // namespace halvern
