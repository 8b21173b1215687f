#include "providers/sse.h"

#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "core/text.h"

namespace halvern {

namespace {

struct Separator {
  size_t at;
  size_t length;
};

// The first separator starting at or after `from`, or nothing if none can be told yet. Every
// separator holds a line feed at its first or second byte, so only line feeds are visited.
std::optional<Separator> find_separator(std::string_view bytes, size_t from) {
  size_t size = bytes.size();
  size_t position = from;
  while (position < size) {
    const void* found = std::memchr(bytes.data() + position, '\n', size - position);
    if (!found) return std::nullopt;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
    // CR LF CR LF starting one byte before this line feed comes first.
    if (lf >= from + 1 && bytes[lf - 1] == '\r') {
      if (lf + 1 >= size) return std::nullopt;
      if (bytes[lf + 1] == '\r') {
        if (lf + 2 >= size) return std::nullopt;
        if (bytes[lf + 2] == '\n') return Separator{lf - 1, 4};
      }
    }
    if (lf + 1 >= size) return std::nullopt;
    if (bytes[lf + 1] == '\n') return Separator{lf, 2};
    position = lf + 1;
  }
  return std::nullopt;
}

// `text` without the Unicode white space at its start; `text` is valid UTF-8.
std::string_view skip_leading_space(std::string_view text) {
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      if (!g_unichar_isspace(lead)) break;
      text.remove_prefix(1);
      continue;
    }
    gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
    text.remove_prefix(static_cast<size_t>(g_utf8_next_char(text.data()) - text.data()));
  }
  return text;
}

void collect_payloads(std::string_view event_bytes, std::vector<std::string>& payloads) {
  std::string text = decode_utf8_lossy(event_bytes);
  std::string_view rest = text;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = skip_leading_space(line);
    if (line.starts_with("data:")) payloads.emplace_back(skip_leading_space(line.substr(5)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::string describe_size(size_t bytes) {
  constexpr size_t mib = 1024 * 1024;
  if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::vector<std::string> drain_sse_events(SseBuffer& buffer, std::string_view received) {
  std::vector<std::string> payloads;
  if (buffer.m_overflow) return payloads;
  std::string& bytes = buffer.m_bytes;
  bytes.append(received);
  size_t event_start = 0;
  size_t scan_from = buffer.m_scan_from;
  while (auto separator = find_separator(bytes, scan_from)) {
    collect_payloads(std::string_view(bytes).substr(event_start, separator->at - event_start), payloads);
    event_start = separator->at + separator->length;
    scan_from = event_start;
  }
  // The consumed events are removed once per call, not once per event.
  bytes.erase(0, event_start);
  // A separator may still begin in the last three bytes, whose followers have not arrived.
  buffer.m_scan_from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  if (bytes.size() > buffer.m_limit) {
    buffer.m_overflow = fmt::format("an event grew past {} without ending", describe_size(buffer.m_limit));
    std::string().swap(bytes);
    buffer.m_scan_from = 0;
  }
  return payloads;
}

}  // namespace halvern
