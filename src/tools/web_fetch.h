#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "tools/tool_result.h"
#include "tools/web_client.h"

namespace halvern {

// Largest response body web_fetch accepts, and longest text it returns before the note.
inline constexpr size_t kWebFetchMaxBodyBytes = 524'288;
inline constexpr size_t kWebFetchMaxTextBytes = 24'576;

// Fetches an http or https address with one GET and returns "[{status}] {url}\n\n{text}", the
// page as plain text (HTML converted by html_to_text) cut to kWebFetchMaxTextBytes, whatever the
// status. Fails (ok false) on an address that does not parse or is not http or https, on no
// response, on a body that breaks off, and on a body over kWebFetchMaxBodyBytes, of which no more
// than one byte past the limit is ever held. Blocks for up to `total_limit`; `stop` ends the wait
// early. Any address a model names is fetched, loopback and private ones included.
ToolResult web_fetch(const std::string& url, std::stop_token stop = {},
                     std::chrono::milliseconds total_limit = kWebRequestLimit);

}  // namespace halvern
