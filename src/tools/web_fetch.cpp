/*
 * Fetches one web address for the model: the address is parsed and limited to http and https,
 * fetched with one capped GET, decoded as UTF-8, turned from HTML into plain text when it looks
 * like HTML, trimmed and cut to a byte limit. Bad addresses, transport failures and overlong
 * bodies become failed results; any HTTP status counts as success and is shown in the first line.
 */
#include "tools/web_fetch.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "tools/html_text.h"
#include "tools/web_url.h"

namespace halvern {

namespace {

// The header value as text when every byte is visible ASCII, a space or a tab; otherwise empty.
std::string content_type_text(const net::ResponseHead& head) {
  std::string value = head.content_type();
  // Any control byte or non-ASCII byte empties the value, so only a plain ASCII header takes part
  // in the HTML check.
  bool printable = std::ranges::all_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t';
  });
  return printable ? value : std::string();
}

// A header containing "html" (xhtml included), or a body whose first non-blank character is '<',
// counts as HTML; a text/plain page starting with a tag is converted too.
bool looks_like_html(std::string_view content_type, std::string_view text) {
  return content_type.find("html") != std::string_view::npos || trim_unicode(text).starts_with('<');
}

}  // namespace

ToolResult web_fetch(const std::string& url, std::stop_token stop, std::chrono::milliseconds total_limit) {
  auto parsed = parse_web_url(url);
  if (!parsed) return ToolResult::failure(fmt::format("not a valid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return ToolResult::failure(fmt::format("only http and https are allowed, got {}", parsed->scheme));
  }

  auto response = net::http_get(parsed->href, web_client(std::move(stop), total_limit), kWebFetchMaxBodyBytes);
  if (!response) {
    const net::HttpFailure& failure = response.error();
    // A body that breaks off means the server did answer, so the message says "read" rather than
    // "reach".
    if (failure.kind == net::HttpFailureKind::body_failed) {
      return ToolResult::failure(fmt::format("could not read {}: {}", url, failure.description));
    }
    return ToolResult::failure(fmt::format("could not reach {}: {}", url, failure.description));
  }
  if (response->body_over_limit) {
    // Reading stopped one byte past the limit; the whole length is known only when declared.
    std::string length = response->head.content_length && *response->head.content_length > kWebFetchMaxBodyBytes
                             ? fmt::format("{}", *response->head.content_length)
                             : fmt::format("more than {}", kWebFetchMaxBodyBytes);
    return ToolResult::failure(
        fmt::format("{} is {} bytes — too large to read. Fetch a more specific page.", url, length));
  }

  std::string content_type = content_type_text(response->head);
  std::string decoded = decode_utf8_lossy(response->body);
  std::string text = looks_like_html(content_type, decoded) ? html_to_text(decoded) : std::move(decoded);
  std::string trimmed(trim_unicode(text));
  if (trimmed.size() > kWebFetchMaxTextBytes) {
    trimmed = std::string(cut_at_char_boundary(trimmed, kWebFetchMaxTextBytes)) + "\n\n[truncated]";
  }
  return ToolResult::success(fmt::format("[{}] {}\n\n{}", net::status_with_reason(response->head.status), url, trimmed));
}

}  // namespace halvern
