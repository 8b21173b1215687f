#include "store/search_text.h"

#include "core/text.h"

namespace halvern {

void lowercase_into(std::string_view text, std::string& out) {
  // Most stored text is ASCII, whose lower case needs no tables. Anything else goes whole to the
  // Unicode mapping, which looks at neighbouring letters (a final sigma after an ASCII letter).
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out = lowercase_unicode(text);
      return;
    }
  }
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

}  // namespace halvern
