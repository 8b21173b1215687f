#include "tools/web_search.h"

#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "tools/html_text.h"

namespace halvern {

namespace {

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The byte that two characters after a "%" stand for. Besides two hex digits this accepts a plus
// sign before one digit ("%+A" is a line feed), as a number parser that allows a sign does. The
// endpoint never writes that.
std::optional<char> escaped_byte(char first, char second) {
  auto low = hex_digit(second);
  if (!low) return std::nullopt;
  if (first == '+') return static_cast<char>(*low);
  auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

// Every "%XX" replaced by its byte, anything else (a "+" too) kept, then read as UTF-8.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = escaped_byte(text[i + 1], text[i + 2])) {
        bytes.push_back(*byte);
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return decode_utf8_lossy(bytes);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The first occurrence of a text at or after a position, for positions that never decrease: an
// occurrence found once answers every later question until the position passes it.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view page, std::string_view needle) : m_page(page), m_needle(needle) {}

  size_t next(size_t from) {
    if (!m_searched || (m_found != std::string_view::npos && m_found < from)) {
      m_found = m_page.find(m_needle, from);
      m_searched = true;
    }
    return m_found;
  }

 private:
  std::string_view m_page;
  std::string_view m_needle;
  bool m_searched = false;
  size_t m_found = std::string_view::npos;
};

// The address a result link leads to: the target of the endpoint's redirect link, or the link
// itself, made absolute when it leaves out the scheme.
std::string result_address(std::string_view raw) {
  std::string address(raw);
  replace_all(address, "&amp;", "&");
  if (size_t marker = address.find("uddg="); marker != std::string::npos) {
    std::string_view target = std::string_view(address).substr(marker + 5);
    return percent_decode(target.substr(0, target.find('&')));
  }
  if (address.starts_with("//")) return "https:" + address;
  return address;
}

}  // namespace

std::string search_request_url(std::string_view endpoint, std::string_view query) {
  std::string url = fmt::format("{}?q=", endpoint);
  for (char c : query) {
    auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte)) {
      url.push_back(c);
    } else {
      url += fmt::format("%{:02X}", byte);
    }
  }
  return url;
}

std::vector<SearchResult> parse_search_results(std::string_view page) {
  std::vector<SearchResult> results;
  // Searches that may reach far ahead are remembered, so that many results pointing past the same
  // quote or snippet still read the page in linear time.
  ForwardFinder quotes(page, "\"");
  ForwardFinder snippet_markers(page, "result__snippet");
  ForwardFinder snippet_opens(page, ">");
  ForwardFinder snippet_ends(page, "</a>");
  size_t snippet_marker = std::string_view::npos;
  std::string snippet;
  size_t scan = 0;
  while (true) {
    size_t link = page.find("result__a", scan);
    if (link == std::string_view::npos) break;
    size_t href = page.find("href=\"", link);
    if (href == std::string_view::npos) break;
    size_t address_start = href + 6;
    size_t address_end = quotes.next(address_start);
    if (address_end == std::string_view::npos) break;
    size_t tag_end = page.find('>', address_start);
    if (tag_end == std::string_view::npos) break;
    size_t title_start = tag_end + 1;
    size_t title_end = page.find("</a>", title_start);
    if (title_end == std::string_view::npos) break;

    SearchResult result;
    result.title = strip_fragment(page.substr(title_start, title_end - title_start));
    // Looked for in the rest of the page, not only in this result.
    if (size_t marker = snippet_markers.next(title_start); marker != std::string_view::npos) {
      if (marker != snippet_marker) {
        snippet_marker = marker;
        snippet.clear();
        if (size_t open_end = snippet_opens.next(marker); open_end != std::string_view::npos) {
          if (size_t close = snippet_ends.next(open_end + 1); close != std::string_view::npos) {
            snippet = strip_fragment(page.substr(open_end + 1, close - open_end - 1));
          }
        }
      }
      result.snippet = snippet;
    }
    result.url = result_address(page.substr(address_start, address_end - address_start));
    if (!result.title.empty() && !result.url.empty()) results.push_back(std::move(result));
    scan = title_end;
  }
  return results;
}

std::string format_search_results(const std::vector<SearchResult>& results) {
  std::string out;
  for (size_t i = 0; i < results.size() && i < kSearchResultsListed; ++i) {
    const SearchResult& result = results[i];
    out += fmt::format("{}. {}\n   {}\n", i + 1, result.title, result.url);
    if (!result.snippet.empty()) out += fmt::format("   {}\n", result.snippet);
    out += "\n";
  }
  return out;
}

ToolResult web_search(const std::string& query, std::string_view endpoint, std::stop_token stop,
                      std::chrono::milliseconds total_limit) {
  if (trim_unicode(query).empty()) return ToolResult::failure("query is empty");
  auto response =
      net::http_get(search_request_url(endpoint, query), web_client(std::move(stop), total_limit), kSearchMaxBodyBytes);
  if (!response) {
    if (response.error().kind == net::HttpFailureKind::body_failed) {
      return ToolResult::failure("reading search results failed");
    }
    return ToolResult::failure(fmt::format("search request failed: {}", response.error().description));
  }
  if (response->body_over_limit) {
    // Reading stopped one byte past the limit; the whole length is known only when declared.
    std::string length = response->head.content_length && *response->head.content_length > kSearchMaxBodyBytes
                             ? fmt::format("{}", *response->head.content_length)
                             : fmt::format("more than {}", kSearchMaxBodyBytes);
    return ToolResult::failure(fmt::format("the search results page is {} bytes — too large to read", length));
  }
  auto results = parse_search_results(decode_utf8_lossy(response->body));
  if (results.empty()) {
    return ToolResult::failure("the search returned no parsable results — the endpoint's markup may have changed");
  }
  return ToolResult::success(format_search_results(results));
}

}  // namespace halvern
