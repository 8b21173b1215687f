#include "store/search_text.h"

#include <clocale>

#include <glib.h>

#include "core/text.h"

namespace halvern {

namespace {

// GLib lower-cases ASCII 'I' and 'J' by their context in Turkic and Lithuanian locales; it picks
// the locale type from the first two letters of LC_CTYPE, as this does.
bool locale_lowercases_ascii_by_context() {
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  if (!locale || !locale[0]) return false;
  std::string_view prefix(locale, 2);
  return prefix == "tr" || prefix == "az" || prefix == "lt";
}

// GLib changes only upper-case and title-case letters (GREEK CAPITAL LETTER SIGMA among them) and
// copies every other character as it is.
bool has_cased_capital(std::string_view valid_utf8) {
  const char* p = valid_utf8.data();
  const char* end = p + valid_utf8.size();
  while (p < end) {
    GUnicodeType type = g_unichar_type(g_utf8_get_char(p));
    if (type == G_UNICODE_UPPERCASE_LETTER || type == G_UNICODE_TITLECASE_LETTER) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

void append_ascii_lowered(std::string_view run, std::string& out) {
  size_t at = out.size();
  out.resize(at + run.size());
  for (char c : run) out[at++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

void lowercase_into(std::string_view text, std::string& out) {
  out.clear();
  if (locale_lowercases_ascii_by_context()) {
    out = lowercase_unicode(text);
    return;
  }
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto is_ascii = [&](size_t k) { return static_cast<unsigned char>(text[k]) < 0x80; };
  while (i < n) {
    size_t start = i;
    while (i < n && is_ascii(i)) ++i;
    append_ascii_lowered(text.substr(start, i - start), out);
    if (i == n) break;
    start = i;
    while (i < n && !is_ascii(i)) ++i;
    std::string_view run = text.substr(start, i - start);
    if (!is_valid_utf8(run)) {
      // Text that is not UTF-8 is first repaired by the helper; leave all of it to the helper.
      out = lowercase_unicode(text);
      return;
    }
    if (!has_cased_capital(run)) {
      out += run;
      continue;
    }
    // GLib maps every character by itself except GREEK CAPITAL LETTER SIGMA, which looks at the
    // character after it; so the run goes to GLib with the ASCII character that follows it, whose
    // one-byte result is dropped again. GLib stops at a NUL, so a NUL is never handed over.
    bool with_next = i < n && text[i] != '\0';
    std::string lowered = lowercase_unicode(text.substr(start, run.size() + (with_next ? 1 : 0)));
    if (with_next) lowered.pop_back();
    out += lowered;
  }
}

}  // namespace halvern
