// The web tools' HTML-to-text converters, on any page (decoded as web_fetch decodes it). The text
// is UTF-8 and never longer than the page; html_to_text gives trimmed, non-empty lines without runs
// of white space, and on a page without markup or entities only drops and shrinks white space;
// strip_fragment gives one trimmed line with no angle bracket left.

#include <glib.h>

#include "core/text.h"
#include "fuzz_support.h"
#include "tools/html_text.h"

namespace {

using namespace halvern;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Trimmed, and no white space character next to another.
void check_shrunk(std::string_view line) {
  FUZZ_CHECK(trim_unicode(line) == line, "a line with white space at an end");
  bool previous_space = false;
  for (const char* at = line.data(); at < line.data() + line.size(); at = g_utf8_next_char(at)) {
    bool space = g_unichar_isspace(g_utf8_get_char(at));
    FUZZ_CHECK(!(space && previous_space), "a run of white space was left");
    FUZZ_CHECK(!space || *at == ' ', "white space other than a space was left");
    previous_space = space;
  }
}

// Every run of white space as one space, trimmed: what a line of plain text becomes.
std::string shrunk(std::string_view line) {
  std::string out;
  bool pending = false;
  for (const char* at = line.data(); at < line.data() + line.size(); at = g_utf8_next_char(at)) {
    const char* next = g_utf8_next_char(at);
    if (g_unichar_isspace(g_utf8_get_char(at))) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(at, next);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page = decode_utf8_lossy(fuzz::as_text(data, size));

  std::string text = html_to_text(page);
  FUZZ_CHECK(is_valid_utf8(text), "html_to_text wrote invalid UTF-8");
  FUZZ_CHECK(text.size() <= page.size(), "the text is longer than the page");
  if (!text.empty()) {
    for (std::string_view line : lines_of(text)) {
      FUZZ_CHECK(!line.empty(), "an empty line");
      check_shrunk(line);
    }
  }
  if (page.find_first_of("<&") == std::string::npos) {
    std::string expected;
    for (std::string_view line : lines_of(page)) {
      std::string kept = shrunk(line);
      if (kept.empty()) continue;
      if (!expected.empty()) expected.push_back('\n');
      expected += kept;
    }
    FUZZ_CHECK(text == expected, "plain text was changed beyond its white space");
  }

  std::string fragment = strip_fragment(page);
  FUZZ_CHECK(is_valid_utf8(fragment), "strip_fragment wrote invalid UTF-8");
  FUZZ_CHECK(fragment.size() <= page.size());
  FUZZ_CHECK(fragment.find_first_of("<>") == std::string::npos, "an angle bracket was left");
  check_shrunk(fragment);
  return 0;
}
