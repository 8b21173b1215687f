#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_result.h"
#include "tools/web_client.h"

namespace halvern {

// The search page this build asks; tests pass a loopback address of the same shape instead.
inline constexpr std::string_view kSearchEndpoint = "https://html.duckduckgo.com/html/";
inline constexpr size_t kSearchResultsListed = 10;
// Largest result page read. A real one is a few tens of kilobytes; anything far beyond that is
// not a result page, and reading it whole would only cost memory.
inline constexpr size_t kSearchMaxBodyBytes = 1'048'576;

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty
  bool operator==(const SearchResult&) const = default;
};

// `endpoint` followed by "?q=" and the query as UTF-8 with every byte but ASCII letters and digits
// written as "%XX" (upper-case hex).
std::string search_request_url(std::string_view endpoint, std::string_view query);

// The results found in a result page, in page order, by a plain scan for the page's markers
// ("result__a", "href=\"", "result__snippet", "</a>"): not an HTML parser. Redirect addresses
// ("...uddg=<encoded target>&...") give their decoded target and "//host/..." gets "https:".
// Results without a title or an address are left out. A result without a snippet of its own
// takes the next one found further down the page.
std::vector<SearchResult> parse_search_results(std::string_view page);

// "{n}. {title}\n   {url}\n" then "   {snippet}\n" when there is one, then "\n", for the first
// kSearchResultsListed results.
std::string format_search_results(const std::vector<SearchResult>& results);

// Asks `endpoint` for `query` with one GET and lists the results. Fails (ok false) on a blank
// query, no response, a body that breaks off, a page over kSearchMaxBodyBytes (of which no more
// than one byte past the limit is ever held), or a page without recognisable results. Blocks for
// up to `total_limit`; `stop` ends the wait early.
ToolResult web_search(const std::string& query, std::string_view endpoint, std::stop_token stop = {},
                      std::chrono::milliseconds total_limit = kWebRequestLimit);

}  // namespace halvern
