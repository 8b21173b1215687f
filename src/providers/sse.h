#pragma once

// The reader of the providers' event-stream responses (text/event-stream).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// Longest unfinished event a response may hold before the stream is given up.
inline constexpr size_t kMaxUnfinishedSseEvent = 16 * 1024 * 1024;

// The read state of one response: bytes of an unfinished event, and how far they were already
// searched for a separator, so one event arriving in many small pieces is read in linear time.
class SseBuffer {
 public:
  explicit SseBuffer(size_t max_unfinished_event = kMaxUnfinishedSseEvent) : m_limit(max_unfinished_event) {}

  // Bytes held for the event that has not ended yet.
  size_t unfinished_size() const { return m_bytes.size(); }
  // Set once an unfinished event grew past the limit ("an event grew past 16 MiB without
  // ending"); the buffer then holds nothing and reads nothing more.
  const std::optional<std::string>& overflow() const { return m_overflow; }

 private:
  friend std::vector<std::string> drain_sse_events(SseBuffer& buffer, std::string_view received);

  std::string m_bytes;
  size_t m_scan_from = 0;  // positions before it cannot start a separator
  size_t m_limit;
  std::optional<std::string> m_overflow;
};

// Appends `received` and returns the "data:" payloads of every event it completed, in order.
// An event ends at the first CR LF CR LF or LF LF; it is decoded as UTF-8 only when it is
// complete (invalid sequences become U+FFFD), so a character split across reads arrives whole.
// Each "data:" line (leading white space skipped, before and after "data:") is one payload;
// other lines are ignored. Payloads are not interpreted.
std::vector<std::string> drain_sse_events(SseBuffer& buffer, std::string_view received);

}  // namespace halvern
