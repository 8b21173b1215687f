// The scan of a search result page, on any page (decoded as web_search decodes it). Every result
// has a title and an address, all texts are UTF-8, titles and snippets are single trimmed lines
// with no angle bracket, there are no more results than result links, and the listing names each
// listed result.

#include "core/text.h"
#include "fuzz_support.h"
#include "tools/web_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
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
  return 0;
}
