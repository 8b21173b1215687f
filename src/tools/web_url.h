#pragma once

// Reading the address given to web_fetch the way a browser's address parser reads it, on top of
// libcurl's URL API (which follows RFC 3986 and is stricter). Where the two disagree on input a
// model is likely to write, this follows the browser: surrounding spaces and control characters
// are dropped and tabs and line breaks removed anywhere; the scheme is compared without regard to
// case; for http and https, any run of "/" and "\" after "scheme:" leads to the host, "\" in the
// path is "/", spaces, quotes, angle brackets and non-ASCII bytes in the path and query are
// percent-encoded, and the fragment is left out (it is never sent).

#include <string>
#include <string_view>

#include "core/result.h"

namespace halvern {

struct WebUrl {
  std::string scheme;  // lower case
  // For http and https, the address to request, as libcurl writes it back; for any other scheme,
  // the input without its surrounding spaces.
  std::string href;
};

// Parses an absolute address. Fails with the parser's description of what is wrong ("relative URL
// without a base", "No host part in the URL", "Port number was not a decimal number between 0
// and 65535", ...). An address of another scheme ("ftp://x/", "mailto:a@b") parses; the caller
// decides whether to use it.
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace halvern
