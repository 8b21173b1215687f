#include "tools/web_url.h"

#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace halvern {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Without surrounding C0 controls and spaces, and without any tab or line break.
std::string clean_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

// The length of the scheme before the first ":", or 0 when the text does not start with one
// (a letter, then letters, digits, "+", "-" or ".").
size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

// Schemes whose addresses have a host; an address of any other scheme is an opaque text that a
// browser's parser accepts almost whatever follows the colon.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
         scheme == "file";
}

enum class Component { path, query };

bool needs_encoding(unsigned char byte, Component component) {
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
    case '{':
    case '}':
      return component == Component::path;
    case '\'':
      return component == Component::query;
    default:
      return false;
  }
}

std::string percent_encode(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte, component)) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// libcurl's reading of `text`, or its description of what is wrong with it.
Result<std::string> curl_parse(const std::string& text, unsigned int flags) {
  // libcurl takes a C string: a NUL in the host would silently cut the address there.
  if (text.find('\0') != std::string::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags); code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  char* raw = nullptr;
  CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0);
  std::unique_ptr<char, CurlStringDeleter> written(raw);
  if (code != CURLUE_OK || !written) return fail(curl_url_strerror(code));
  return std::string(written.get());
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view input) {
  std::string cleaned = clean_input(input);
  size_t scheme_end = scheme_length(cleaned);
  if (scheme_end == 0) return fail("relative URL without a base");
  std::string scheme;
  for (char c : std::string_view(cleaned).substr(0, scheme_end)) scheme.push_back(ascii_lower(c));

  if (scheme != "http" && scheme != "https") {
    if (is_special_scheme(scheme)) {
      auto parsed = curl_parse(cleaned, CURLU_NON_SUPPORT_SCHEME);
      if (!parsed) return std::unexpected(parsed.error());
    }
    return WebUrl{scheme, cleaned};
  }

  std::string_view rest = std::string_view(cleaned).substr(scheme_end + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  after = after.substr(0, after.find('#'));
  size_t query_start = after.find('?');
  std::string path(after.substr(0, query_start));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string query = query_start == std::string_view::npos ? "" : std::string(after.substr(query_start));

  std::string rebuilt = fmt::format("{}://{}{}{}", scheme, authority, percent_encode(path, Component::path),
                                    percent_encode(query, Component::query));
  auto decoded = curl_parse(rebuilt, 0);
  if (!decoded) return std::unexpected(decoded.error());
  // libcurl reads a host as an IPv4 number before it decodes it, so "%32" comes out as "2", which
  // the request itself then reads as 0.0.0.2. Reading the address once more gives the host that is
  // asked for, as a browser has it; nothing is left to decode the second time.
  auto href = curl_parse(*decoded, 0);
  if (!href) return std::unexpected(href.error());
  // libcurl decodes a percent-encoded host ("%7F"), so a control byte or a space could reach the
  // request line; a browser refuses such a host, and so do we.
  size_t host_start = scheme.size() + 3;
  size_t host_end = href->find_first_of("/?", host_start);
  for (char c : std::string_view(*href).substr(host_start, host_end - host_start)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return fail(curl_url_strerror(CURLUE_BAD_HOSTNAME));
  }
  return WebUrl{scheme, std::move(*href)};
}

}  // namespace halvern
