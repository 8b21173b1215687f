#include <gtest/gtest.h>

#include "tools/web_url.h"

namespace halvern {
namespace {

TEST(ParseWebUrl, HttpAddressesAreReadAsABrowserReadsThem) {
  struct Case {
    std::string input, href;
  } cases[] = {
      {"https://example.com/docs?q=1", "https://example.com/docs?q=1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      // The scheme in any case; the host as written (name lookup ignores case).
      {"HTTP://Example.COM/Path", "http://Example.COM/Path"},
      {"HtTpS://a.b/c", "https://a.b/c"},
      // Spaces around the address and line breaks inside it, as pasted text brings them.
      {"  https://example.com/a\n  \n", "https://example.com/a"},
      {"https://exam\tple.com/a\r\nb", "https://example.com/ab"},
      // Spaces, quotes, angle brackets and non-ASCII text in the path and query are encoded.
      {"https://example.com/a b/\"c\"<d>?q=x y&r='z'", "https://example.com/a%20b/%22c%22%3Cd%3E?q=x%20y&r=%27z%27"},
      {"https://example.com/{x}`y`?{x}", "https://example.com/%7Bx%7D%60y%60?{x}"},
      {"https://example.com/caf\u00e9?q=\u00fc", "https://example.com/caf%C3%A9?q=%C3%BC"},
      // Already-encoded text stays as it is.
      {"https://example.com/a%20b?x=%2F", "https://example.com/a%20b?x=%2F"},
      // The fragment is never sent.
      {"https://example.com/page#section 2", "https://example.com/page"},
      // Slashes after the scheme, either way round, lead to the host.
      {"http:///example.com/x", "http://example.com/x"},
      {"http:example.com", "http://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // A host that is a number once decoded is the IPv4 address the request goes to. Former bug
      // (found by fuzzing): the address read "http://2/" while the request went to 0.0.0.2.
      {"HTTP:%32", "http://0.0.0.2/"},
      {"http://%31%32%37.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_url(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->href, c.href) << c.input;
    EXPECT_TRUE(parsed->scheme == "http" || parsed->scheme == "https") << c.input;
  }
}

TEST(ParseWebUrl, OtherSchemesParseAndNameTheirScheme) {
  struct Case {
    std::string input, scheme;
  } cases[] = {
      {"ftp://example.com/file.txt", "ftp"},
      {"FILE:///etc/passwd", "file"},
      {"mailto:someone@example.com", "mailto"},
      {"javascript:alert(1)", "javascript"},
      {"data:text/plain,hi", "data"},
      // A host with a port and no scheme reads as a scheme, as in a browser.
      {"localhost:8080/x", "localhost"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_url(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.input;
  }
}

TEST(ParseWebUrl, FailuresCarryTheParsersDescription) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"example.com/page", "relative URL without a base"},
      {"/docs/index.html", "relative URL without a base"},
      {"127.0.0.1:8080/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"http://", "No host part in the URL"},
      {"https://?q=1", "No host part in the URL"},
      {"http://exa mple.com/", "Bad hostname"},
      {"http://example.com:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"ftp://", "No host part in the URL"},
      // Former bug: libcurl read the address only up to the NUL, and fetched "http://exa/".
      {std::string("http://exa\0mple.org/", 21), "Malformed input to a URL function"},
      {std::string("ftp://a\0b/", 11), "Malformed input to a URL function"},
      // Former bug (found by fuzzing): libcurl decoded "%7F" into the host, and the address kept a DEL.
      {"HTTPS:\\/%7F\\h@fe///c", "Bad hostname"},
      {"http://a%20b/", "Bad hostname"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_url(c.input);
    ASSERT_FALSE(parsed) << c.input << " parsed as " << parsed->href;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace halvern
