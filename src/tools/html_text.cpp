#include "tools/html_text.h"

#include <array>

#include <glib.h>

namespace halvern {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (starts_with_ignoring_ascii_case(text.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t found = text.find(from, start);
    if (found == std::string::npos) break;
    out.append(text, start, found - start);
    out.append(to);
    start = found + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// Every run of Unicode white space as one space, none at either end. Invalid UTF-8 is copied
// byte by byte and never counts as white space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    gunichar c = g_utf8_get_char_validated(at, end - at);
    bool valid = c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2);
    size_t length = valid ? static_cast<size_t>(g_utf8_next_char(at) - at) : 1;
    if (valid && g_unichar_isspace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(at, length);
    }
    at += length;
  }
  return out;
}

// Elements whose contents are not text a reader wants, tested in this order.
constexpr std::array<std::string_view, 5> kSkippedElements = {"script", "style", "noscript", "svg", "head"};

// The tags that end a line of text; compared exactly, so "<BR>" ends none.
constexpr std::array<std::string_view, 6> kLineEndingTags = {"</p", "<br", "</div", "</li", "</h", "</tr"};

// The skipped element that the tag at the start of `rest` opens, if any. The name must end there,
// so that "<header>" or "<scripts>" is an ordinary tag and does not drop the page up to a
// "</head>" or "</script>" that never comes after it.
std::string_view skipped_element_at(std::string_view rest) {
  for (std::string_view name : kSkippedElements) {
    if (!starts_with_ignoring_ascii_case(rest.substr(1), name)) continue;
    size_t after = 1 + name.size();
    if (after == rest.size()) return name;
    char next = rest[after];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f') {
      return name;
    }
  }
  return {};
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  size_t at = 0;
  while (at < html.size()) {
    size_t open = html.find('<', at);
    if (open == std::string_view::npos) {
      text.append(html.substr(at));
      break;
    }
    text.append(html.substr(at, open - at));
    std::string_view rest = html.substr(open);
    if (std::string_view skipped = skipped_element_at(rest); !skipped.empty()) {
      std::string closing = "</" + std::string(skipped) + ">";
      size_t close = find_ignoring_ascii_case(rest, closing);
      if (close == std::string_view::npos) break;
      at = open + close + closing.size();
      continue;
    }
    size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) {
      text.append(rest);
      break;
    }
    std::string_view tag = html.substr(open, close - open + 1);
    for (std::string_view line_end : kLineEndingTags) {
      if (tag.starts_with(line_end)) {
        text.push_back('\n');
        break;
      }
    }
    at = close + 1;
  }

  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");

  std::string out;
  out.reserve(text.size());
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    // A carriage return before the line feed is white space like any other here.
    std::string line = collapse_white_space(std::string_view(text).substr(line_start, line_end - line_start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    line_start = line_end + 1;
  }
  return out;
}

std::string strip_fragment(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  size_t depth = 0;
  for (char c : html) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      text.push_back(c);
    }
  }
  replace_all(text, "&amp;", "&");
  replace_all(text, "&#x27;", "'");
  replace_all(text, "&quot;", "\"");
  return collapse_white_space(text);
}

}  // namespace halvern
