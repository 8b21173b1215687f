#pragma once

// Two small converters from HTML to plain text for the web tools. Neither parses HTML: both walk
// the raw text with a handful of fixed rules, so what they do with odd markup is predictable.

#include <string>
#include <string_view>

namespace halvern {

// A whole page as text. Drops script, style, noscript, svg and head elements with their contents
// (names compared without regard to ASCII case; an element left unclosed takes the rest of the
// page with it) and every other tag; ends a line at "</p", "<br", "</div", "</li", "</h" and "</tr"
// (case matters); decodes &nbsp; &amp; &lt; &gt; &quot; &#39; (in that order, so "&amp;lt;" ends
// up as "<"); then shrinks every run of white space in a line to one space, trims each line and
// drops the empty ones. Expects valid UTF-8.
std::string html_to_text(std::string_view html);

// A piece of a search result list as text: everything between "<" and ">" (nested pairs counted)
// dropped, &amp; &#x27; &quot; decoded, white space runs shrunk to one space, both ends trimmed.
// Expects valid UTF-8.
std::string strip_fragment(std::string_view html);

}  // namespace halvern
