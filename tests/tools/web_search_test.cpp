/*
 * Tests the web search tool from end to end: the request address built from a query, the scan of a
 * result page into title, address and snippet records, the text listing of those records, and
 * web_search joining them over HTTP. The parse tests read fixture pages from the source tree or
 * hand-built markup from link and snippet. The web_search tests route scripted answers on a fake
 * HTTP server. They then check the requests it saw, the results returned, and which connections
 * the client left before they finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/atomic_file.h"
#include "support/fake_http_server.h"
#include "tools/web_search.h"

namespace halvern {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Reads a fixture from the source tree. A missing file fails the running test but still returns an
// empty string, so the caller goes on and reports its own mismatches.
std::string fixture(const std::string& name) {
  auto bytes = read_file_bytes(std::string(HALVERN_SOURCE_DIR) + "/tests/tools/fixtures/" + name);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// What the first ten results of search_results.html list as.
const char* const kFixtureListing =
    "1. Asynchronous Programming in Rust\n"
    "   https://rust-lang.github.io/async-book/\n"
    "   The async/await syntax lets you write code that looks synchronous but runs concurrently.\n"
    "\n"
    "2. Future in std::future & friends\n"
    "   https://doc.rust-lang.org/std/future/trait.Future.html?search=a+b&page=2\n"
    "   A future represents an \"asynchronous\" computation 'that may not have finished'.\n"
    "\n"
    // No snippet of its own: the next result's is found further down the page.
    "3. Tokio - An asynchronous Rust runtime\n"
    "   https://tokio.rs/\n"
    "   A long look at how async Rust came to be.\n"
    "\n"
    "4. Why async Rust?\n"
    "   https://blog.example.org/posts/async-rust\n"
    "   A long look at how async Rust came to be.\n"
    "\n"
    "5. Async/await - Wikipedia\n"
    "   https://en.wikipedia.org/wiki/Async/await\n"
    "   In computer programming, the async/await pattern is a syntactic feature.\n"
    "\n"
    "6. \u975e\u540c\u671f - Wikipedia\n"
    "   https://ja.wikipedia.org/wiki/\u975e\u540c\u671f\n"
    "   \u975e\u540c\u671f\u51e6\u7406\u306e\u8aac\u660e\u3002\n"
    "\n"
    "7. A result whose redirect ends the address\n"
    "   https://without.rut.example/a b\n"
    "   Seven: the address ends with the target.\n"
    "\n"
    "8. futures - Rust\n"
    "   https://docs.rs/futures/latest/futures/\n"
    "   Abstractions for asynchronous programming.\n"
    "\n"
    "9. What is async? - Stack Overflow\n"
    "   https://stackoverflow.com/questions/1/what-is-async\n"
    "   Nine: a question and its answers.\n"
    "\n"
    "10. smol-rs/smol: A small and fast async runtime\n"
    "   https://github.com/smol-rs/smol\n"
    "   Ten: a small runtime.\n"
    "\n";

// The exact failure text for a page that parses to no results; it is compared whole, so any change
// to its wording breaks these tests.
const char* const kNoResults = "the search returned no parsable results — the endpoint's markup may have changed";

// Every byte other than an ASCII letter or digit becomes a %XX escape with uppercase hex, even - _
// . and ~. UTF-8 text is escaped byte by byte, so é gives %C3%A9. The base is used as given,
// followed by "?q=".
TEST(SearchRequestUrl, EncodesEveryByteButLettersAndDigits) {
  struct Case {
    std::string query, url;
  } cases[] = {
      {"rust", "E?q=rust"},
      {"rust async", "E?q=rust%20async"},
      {"C++ & std::vector<int>", "E?q=C%2B%2B%20%26%20std%3A%3Avector%3Cint%3E"},
      {"a-b_c.d~e/f?g=h#i%", "E?q=a%2Db%5Fc%2Ed%7Ee%2Ff%3Fg%3Dh%23i%25"},
      {"caf\u00e9 \u65e5", "E?q=caf%C3%A9%20%E6%97%A5"},
      // Not trimmed.
      {" x\n", "E?q=%20x%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_request_url("E", c.query), c.url) << c.query;
}

TEST(ParseSearchResults, ListsTheFirstTenOfAResultPage) {
  auto results = parse_search_results(fixture("search_results.html"));
  // The fixture holds twelve results and all twelve are parsed, yet the listing stops after the
  // tenth, so formatting keeps only the first ten.
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results[10], (SearchResult{"async-std", "https://async.rs/", "Eleven: not listed."}));
  EXPECT_EQ(results[11], (SearchResult{"Twelfth result", "https://twelve.example/", "Twelve: not listed."}));
  EXPECT_EQ(format_search_results(results), kFixtureListing);
  EXPECT_TRUE(parse_search_results(fixture("search_no_results.html")).empty());
}

// One result link, as the page writes it.
std::string link(const std::string& href, const std::string& title) {
  // The title anchor with class result__a is what the parser looks for. href and title go in raw,
  // so each case writes its own entities and escapes.
  return "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" + title + "</a></h2>\n";
}
// Only the result__snippet class and the anchor's text matter here; the href is a filler value.
std::string snippet(const std::string& text) { return "<a class=\"result__snippet\" href=\"x\">" + text + "</a>\n"; }

// For a redirect link, the address is the first uddg parameter after &amp; is read as &. Its
// escapes are decoded in either case, with + kept as +. A // link gains https:, and any other href
// is kept apart from entity decoding. In "a%+Ab", "%+A" reads as 0x0A, which gives "a\nb".
TEST(ParseSearchResults, ReadsResultAddresses) {
  struct Case {
    std::string href, url;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F%3Fx%3D1&amp;rut=abc", "https://a.example/?x=1"},
      // The first target only, and a plus sign stays a plus sign.
      {"/l/?kh=-1&amp;uddg=https%3A%2F%2Fb.example%2Fp%2Bq+r&amp;uddg=second", "https://b.example/p+q+r"},
      {"/l/?uddg=https%3a%2f%2flower.example%2F", "https://lower.example/"},
      // What does not read as an escape is kept; bytes that are not UTF-8 become U+FFFD.
      {"/l/?uddg=%zz%4%", "%zz%4%"},
      {"/l/?uddg=%E9t%C3%A9", "\ufffdt\u00e9"},
      // A sign before one hex digit reads as a number too.
      {"/l/?uddg=a%+Ab", "a\nb"},
      {"//cdn.example/x", "https://cdn.example/x"},
      {"https://x.example/?a=1&amp;b=2", "https://x.example/?a=1&b=2"},
      {"/relative/path", "/relative/path"},
  };
  for (const auto& c : cases) {
    auto results = parse_search_results(link(c.href, "Title"));
    ASSERT_EQ(results.size(), 1u) << c.href;
    EXPECT_EQ(results[0].url, c.url) << c.href;
  }
}

// A snippet goes to every result since the last snippet. A result whose title is blank once tags
// are dropped, or whose address is empty, is skipped and the scan goes on. A link with no href or
// with no closing tag stops the scan and keeps what came before.
TEST(ParseSearchResults, ScanEdges) {
  struct Case {
    std::string name, page;
    std::vector<SearchResult> results;
  } cases[] = {
      {"the last result has no snippet", link("https://a/", "A") + snippet("sa") + link("https://b/", "B"),
       {{"A", "https://a/", "sa"}, {"B", "https://b/", ""}}},
      {"results before one snippet all take it", link("https://a/", "A") + link("https://b/", "B") + snippet("s"),
       {{"A", "https://a/", "s"}, {"B", "https://b/", "s"}}},
      {"a result without a title or an address is left out",
       link("https://a/", " <b> </b> ") + link("", "No address") + link("/l/?uddg=&amp;rut=1", "Empty target") +
           link("https://d/", "D") + snippet("sd"),
       {{"D", "https://d/", "sd"}}},
      {"a link without an address ends the scan", link("https://a/", "A") + "<a class=\"result__a\">B</a>",
       {{"A", "https://a/", ""}}},
      {"a title without its end ends the scan", link("https://a/", "A") + "<a class=\"result__a\" href=\"https://b/\">B",
       {{"A", "https://a/", ""}}},
      {"a snippet without its end is empty", link("https://a/", "A") + "<a class=\"result__snippet\">never ends",
       {{"A", "https://a/", ""}}},
      {"no result links", "<html><body><div class=\"no-results\">No results.</div></body></html>", {}},
      {"empty page", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_search_results(c.page), c.results) << c.name;
}

// Each entry has its number and title, then the address indented three spaces, then the snippet
// only when it is not empty, then a blank line.
TEST(FormatSearchResults, SnippetLineOnlyWhenThereIsOne) {
  EXPECT_EQ(format_search_results({{"A", "https://a/", "sa"}, {"B", "https://b/", ""}}),
            "1. A\n   https://a/\n   sa\n\n2. B\n   https://b/\n\n");
}

// The tool should send exactly one GET to the given path, with the query escaped as
// search_request_url does, the shared web user agent and no body.
TEST(WebSearch, AsksTheEndpointAndListsTheResults) {
  FakeHttpServer server;
  server.route("/html/", ScriptedResponse::fixed(200, "text/html; charset=UTF-8", fixture("search_results.html")));
  auto result = web_search("rust async & C++ \u00fc", server.base_url() + "/html/");
  EXPECT_EQ(result, ToolResult::success(kFixtureListing));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/html/");
  EXPECT_EQ(request.query, "q=rust%20async%20%26%20C%2B%2B%20%C3%BC");
  EXPECT_EQ(request.header("user-agent"), std::string(kWebUserAgent));
  EXPECT_EQ(request.body, "");
}

TEST(WebSearch, Failures) {
  FakeHttpServer server;
  server.route("/none/", ScriptedResponse::fixed(200, "text/html", fixture("search_no_results.html")));
  // The status is not looked at: a page of results is read whatever it comes with.
  server.route("/busy/", ScriptedResponse::fixed(503, "text/html", fixture("search_results.html")));
  // This answer declares 10,000 bytes but sends only one link before dropping the connection. The
  // read fails even though a whole result arrived.
  ScriptedResponse cut = ScriptedResponse::fixed(200, "text/html", link("https://a/", "A"));
  cut.declared_length = 10'000;
  cut.body.push_back(testing::BodyStep::cut());
  server.route("/cut/", cut);

  EXPECT_EQ(web_search("q", server.base_url() + "/none/"), ToolResult::failure(kNoResults));
  EXPECT_EQ(web_search("q", server.base_url() + "/busy/"), ToolResult::success(kFixtureListing));
  EXPECT_EQ(web_search("q", server.base_url() + "/cut/"), ToolResult::failure("reading search results failed"));
  // Blank text, including the ideographic space U+3000, counts as empty. The request count below
  // shows that empty queries send nothing: only /none/, /busy/ and /cut/ were asked.
  EXPECT_EQ(web_search(" \t\n\u3000", server.base_url() + "/none/"), ToolResult::failure("query is empty"));
  EXPECT_EQ(web_search("", server.base_url() + "/none/"), ToolResult::failure("query is empty"));
  EXPECT_EQ(server.requests().size(), 3u);

  // Nothing listens on closed_port, so the failure text is the prefix followed by the transport's
  // own connect error.
  auto unreachable = web_search("q", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/html/");
  EXPECT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.output.starts_with("search request failed: Failed to connect")) << unreachable.output;
}

TEST(WebSearch, AResultPageOverTheLimitIsNotReadWhole) {
  FakeHttpServer server;
  auto never = std::make_shared<testing::Gate>();
  // Far more than the limit in pieces, then a body that never ends: only the limit can end the call.
  std::vector<std::string> pieces(64, std::string(64 * 1024, 'x'));
  pieces.insert(pieces.begin(), link("https://a/", "A"));
  server.route("/endless/", ScriptedResponse::sse(pieces).then(testing::BodyStep::wait_for(never)));
  // A declared length of 3 GB of which nothing is sent but the start: the head alone tells.
  ScriptedResponse declared = ScriptedResponse::fixed(200, "text/html", link("https://a/", "A"));
  // Three billion declared bytes is beyond the 1048576-byte limit. The call must fail from the
  // header alone, because the body stops after the link.
  declared.declared_length = 3'000'000'000;
  declared.body.push_back(testing::BodyStep::wait_for(never));
  server.route("/declared/", declared);
  // Exactly at the limit is still read.
  std::string page = link("https://a/", "A") + snippet("sa");
  // Padding with spaces brings the page to exactly kSearchMaxBodyBytes; trailing spaces do not
  // change the parse.
  page += std::string(kSearchMaxBodyBytes - page.size(), ' ');
  server.route("/at-limit/", ScriptedResponse::fixed(200, "text/html", page));

  EXPECT_EQ(web_search("q", server.base_url() + "/endless/"),
            ToolResult::failure("the search results page is more than 1048576 bytes — too large to read"));
  EXPECT_EQ(web_search("q", server.base_url() + "/declared/"),
            ToolResult::failure("the search results page is 3000000000 bytes — too large to read"));
  EXPECT_EQ(web_search("q", server.base_url() + "/at-limit/"), ToolResult::success("1. A\n   https://a/\n   sa\n\n"));
  // Both oversized answers were left by the client, not finished by the server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server notices a disconnect on its own schedule, so the test polls for up to ten seconds
  // rather than checking at once.
  while (server.clients_gone() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.clients_gone(), 2u);
  // Only the at-limit answer finished; both oversized ones ended because the client closed the
  // connection.
  EXPECT_EQ(server.responses_completed(), 1u);
}

}  // namespace
}  // namespace halvern
