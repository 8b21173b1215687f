// The reading of web_fetch's address, on any text a model may write. An http or https address is
// read as one that libcurl reads back unchanged: no space or control character, nothing but ASCII
// outside the host name, no fragment, and read again it stays the same; any other scheme gives the input as it was, less surrounding controls and
// spaces and any tab or line break.

#include "fuzz_support.h"
#include "tools/web_url.h"

namespace {

// Without the controls and spaces around it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::string_view input = fuzz::as_text(data, size);
  auto url = parse_web_url(input);
  if (!url) {
    FUZZ_CHECK(!url.error().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_CHECK(!url->scheme.empty());
  for (char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "scheme {} is not lower case", url->scheme);

  if (url->scheme != "http" && url->scheme != "https") {
    std::string cleaned;
    for (char c : trimmed(input)) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    FUZZ_CHECK(url->href == cleaned, "another scheme's address was changed");
    return 0;
  }
  const std::string& href = url->href;
  // A NUL in the host (surrounding controls aside) makes no address: none may be read up to it.
  std::string_view rest = trimmed(input);
  rest.remove_prefix(rest.find(':') + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  FUZZ_CHECK(authority.find('\0') == std::string_view::npos, "{} was read from a host with a NUL", href);
  FUZZ_CHECK(href.starts_with(url->scheme + "://"), "{} does not start with its scheme", href);
  // libcurl keeps an international host name as UTF-8 (it converts it when it connects); the rest
  // of the address is encoded.
  size_t host_end = href.find_first_of("/?", url->scheme.size() + 3);
  for (size_t i = 0; i < href.size(); ++i) {
    auto byte = static_cast<unsigned char>(href[i]);
    bool in_host = i < host_end;
    FUZZ_CHECK(byte > 0x20 && byte != 0x7F && (byte < 0x80 || in_host), "{} holds a byte that must be encoded", href);
  }
  FUZZ_CHECK(href.find('#') == std::string::npos, "{} keeps a fragment", href);
  auto again = parse_web_url(href);
  FUZZ_CHECK(again.has_value(), "{} does not read again: {}", href, again.error());
  FUZZ_CHECK(again->href == href && again->scheme == url->scheme, "{} reads again as {}", href, again->href);
  return 0;
}
