#include <gtest/gtest.h>

#include "tools/html_text.h"

namespace halvern {
namespace {

TEST(HtmlToText, Cases) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"", ""},
      {"plain words", "plain words"},
      // Skipped elements vanish with their contents; the name is compared without regard to case.
      {"a<script>var x = '<p>';</script>b", "ab"},
      {"a<SCRIPT type=\"x\">alert(1)</ScRiPt>b", "ab"},
      {"a<style>p { color: red }</style>b<noscript>enable js</noscript>c", "abc"},
      {"a<svg viewBox=\"0 0 1 1\"><text>icon</text></svg>b", "ab"},
      {"<html><head><title>T</title></head><body>Body</body></html>", "Body"},
      {"a<script/>b</script>c", "ac"},
      // An unclosed one takes the rest of the page.
      {"<p>kept</p><script>never closed <p>lost</p>", "kept"},
      {"before<script", "before"},
      // Only the element names themselves: a longer name is an ordinary tag.
      {"<head></head><header>Site</header><p>Body</p>", "Site\nBody"},
      {"<scripts>a</scripts><svgx>b</svgx>", "ab"},
      // Block ends and line breaks end a line; the test is case-sensitive.
      {"<p>one</p><p>two</p>three<br>four<br/>five", "one\ntwo\nthree\nfour\nfive"},
      {"<P>one</P><P>two</P>three<BR>four", "onetwothreefour"},
      {"<div>a</div><ul><li>b</li><li>c</li></ul><h1>d</h1><table><tr><td>e</td></tr></table>", "a\nb\nc\nd\ne"},
      {"<span>in</span><b>line</b> <i>tags</i>", "inline tags"},
      // The line ends are prefixes: "</pre" and "</html" end lines too.
      {"<pre>code</pre>after", "code\nafter"},
      // A "<" with no ">" after it stays, with the rest of the text, once.
      {"1 < 2 and more", "1 < 2 and more"},
      {"<b>x</b> if a <b then", "x if a <b then"},
      // Entities, in order: "&amp;lt;" becomes "<"; others stay as they are.
      {"&lt;tag&gt; &amp; &quot;q&quot; &#39;s&#39;", "<tag> & \"q\" 's'"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&copy; &#x27; &euro;", "&copy; &#x27; &euro;"},
      // Lines are trimmed, runs of white space (Unicode too) shrink, empty lines go.
      {"\n   <div>\n      Title   here\n\n   </div>\n\t\t<p>Second\tline</p>\r\n\r\n  Third \u00a0\u2003 part  \n",
       "Title here\nSecond line\nThird part"},
      {"<p> </p><p>\u3000</p>", ""},
      {"caf\u00e9 <b>\u00fcber</b>", "caf\u00e9 \u00fcber"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(StripFragment, Cases) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"", ""},
      {"Rust <b>Programming</b> Language", "Rust Programming Language"},
      // Nested angle brackets are counted; a stray ">" never goes below zero.
      {"a<b title=\"<x>\">c</b>d", "acd"},
      {"a > b <i>c</i>", "a b c"},
      {"unclosed <b tail", "unclosed"},
      // Three entities, in order; the rest stay.
      {"Q&amp;A &#x27;s &quot;x&quot;", "Q&A 's \"x\""},
      {"&amp;#x27; &lt;b&gt; &#39;", "' &lt;b&gt; &#39;"},
      {"  many\n\t spaces \u00a0 here  ", "many spaces here"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_fragment(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace halvern
