// The scan of a search result page, on any page (decoded as web_search decodes it). Every result
// has a title and an address, all texts are UTF-8, titles and snippets are single trimmed lines
// with no angle bracket, there are no more results than result links, and the listing names each
// listed result. The results are those of the plain scan that searches the page afresh for every
// result (the scan's first form, which took quadratic time on some pages).

#include <optional>

#include "core/text.h"
#include "fuzz_support.h"
#include "tools/html_text.h"
#include "tools/web_search.h"

namespace {

using namespace halvern;

struct Found {
  std::string title, snippet, raw_address;
};

// The plain scan: every search starts afresh, addresses are left raw and nothing is left out.
std::vector<Found> plain_scan(std::string_view page) {
  std::vector<Found> found;
  size_t scan = 0;
  while (true) {
    size_t link = page.find("result__a", scan);
    if (link == std::string_view::npos) break;
    size_t href = page.find("href=\"", link);
    if (href == std::string_view::npos) break;
    size_t address_start = href + 6;
    size_t address_end = page.find('"', address_start);
    if (address_end == std::string_view::npos) break;
    size_t tag_end = page.find('>', address_start);
    if (tag_end == std::string_view::npos) break;
    size_t title_start = tag_end + 1;
    size_t title_end = page.find("</a>", title_start);
    if (title_end == std::string_view::npos) break;
    Found result;
    result.title = strip_fragment(page.substr(title_start, title_end - title_start));
    if (size_t marker = page.find("result__snippet", title_start); marker != std::string_view::npos) {
      if (size_t open_end = page.find('>', marker); open_end != std::string_view::npos) {
        if (size_t close = page.find("</a>", open_end + 1); close != std::string_view::npos) {
          result.snippet = strip_fragment(page.substr(open_end + 1, close - open_end - 1));
        }
      }
    }
    result.raw_address = page.substr(address_start, address_end - address_start);
    found.push_back(std::move(result));
    scan = title_end;
  }
  return found;
}

// What the scan makes of one raw address, read through a page holding only that result.
std::optional<std::string> address_of(const std::string& raw) {
  if (raw.find_first_of("<>") != std::string::npos) return std::nullopt;  // would change the one-result page
  auto results = parse_search_results("<a class=\"result__a\" href=\"" + raw + "\">x</a>");
  return results.empty() ? std::string() : results[0].url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page = decode_utf8_lossy(fuzz::as_text(data, size));
  std::vector<SearchResult> results = parse_search_results(page);

  size_t links = 0;
  for (size_t at = page.find("result__a"); at != std::string::npos; at = page.find("result__a", at + 1)) ++links;
  FUZZ_CHECK(results.size() <= links, "{} results from {} result links", results.size(), links);
  for (const SearchResult& result : results) {
    FUZZ_CHECK(!result.title.empty() && !result.url.empty(), "a result without a title or an address");
    FUZZ_CHECK(is_valid_utf8(result.title) && is_valid_utf8(result.url) && is_valid_utf8(result.snippet));
    for (const std::string* text : {&result.title, &result.snippet}) {
      FUZZ_CHECK(text->find_first_of("<>\n") == std::string::npos, "markup or a line break left in {}", *text);
      FUZZ_CHECK(trim_unicode(*text) == *text, "untrimmed text {}", *text);
    }
  }
  std::string listing = format_search_results(results);
  FUZZ_CHECK(is_valid_utf8(listing));
  for (size_t i = 0; i < results.size() && i < kSearchResultsListed; ++i) {
    FUZZ_CHECK(listing.find(results[i].title) != std::string::npos, "the listing leaves out result {}", i + 1);
  }

  std::vector<Found> plain = plain_scan(page);
  std::vector<SearchResult> expected;
  for (const Found& found : plain) {
    auto url = address_of(found.raw_address);
    if (!url) return 0;  // an address the comparison cannot read on its own
    if (!found.title.empty() && !url->empty()) expected.push_back({found.title, *url, found.snippet});
  }
  FUZZ_CHECK(results == expected, "{} results, the plain scan finds {}", results.size(), expected.size());
  return 0;
}
