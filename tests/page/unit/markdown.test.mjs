import { test } from "node:test";
import assert from "node:assert/strict";

import { escapeHtml, renderInline, renderMarkdown } from "../../../ui/assets/markdown.js";

test("escapeHtml replaces the five characters, ampersand first", () => {
  assert.equal(escapeHtml(`a & b < c > d " e ' f`), "a &amp; b &lt; c &gt; d &quot; e &#39; f");
  assert.equal(escapeHtml("&lt;"), "&amp;lt;");
  assert.equal(escapeHtml(""), "");
});

const INLINE_CASES = [
  // [name, escaped input, exact output]
  ["code span", "use `ls -la` here", "use <code>ls -la</code> here"],
  ["empty code span stays", "a `` b", "a `` b"],
  ["bold", "a **b c** d", "a <strong>b c</strong> d"],
  ["italic at start", "*x* y", "<em>x</em> y"],
  ["italic keeps the character before it", "a (*x*)", "a (<em>x</em>)"],
  ["italic needs a non-word character before", "a*x* y", "a*x* y"],
  ["italic needs a non-word character after", "*x*y", "*x*y"],
  ["italic does not cross a line feed", "*a\nb*", "*a\nb*"],
  ["adjacent italics both apply", "*a* *b*", "<em>a</em> <em>b</em>"],
  ["bold then italic", "**b** and *i*", "<strong>b</strong> and <em>i</em>"],
  ["https link", "see [docs](https://example.org/a?b=1&amp;c=2)",
    'see <a href="https://example.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">docs</a>'],
  ["http link", "[x](http://127.0.0.1:8/p)", '<a href="http://127.0.0.1:8/p" target="_blank" rel="noopener noreferrer">x</a>'],
  ["link text keeps earlier markup", "[**b**](https://a.b)", '<a href="https://a.b" target="_blank" rel="noopener noreferrer"><strong>b</strong></a>'],
  ["an address keeps the marks earlier rules took", "[x](https://a.b/*y*/**z**/`w`)",
    '<a href="https://a.b/*y*/**z**/`w`" target="_blank" rel="noopener noreferrer">x</a>'],
  ["rules act inside code spans", "`**x**`", "<code><strong>x</strong></code>"],
  ["ftp stays text", "[f](ftp://host/file)", "[f](ftp://host/file)"],
  ["javascript: stays text", "[x](javascript:alert(1))", "[x](javascript:alert(1))"],
  ["data: stays text", "[x](data:text/html;base64,PHNjcmlwdD4=)", "[x](data:text/html;base64,PHNjcmlwdD4=)"],
  ["scheme is case-sensitive", "[x](HTTPS://a.b)", "[x](HTTPS://a.b)"],
  ["address stops at whitespace", "[x](https://a.b c)", "[x](https://a.b c)"],
  ["address cannot be empty", "[x](https://)", "[x](https://)"],
];

test("renderInline applies code, bold, italic, link in that order", () => {
  for (const [name, input, expected] of INLINE_CASES) {
    assert.equal(renderInline(input), expected, name);
  }
});

const LINK_ATTRS = 'target="_blank" rel="noopener noreferrer"';

const MARKDOWN_CASES = [
  // [name, input, exact output]
  ["empty text", "", ""],
  ["one paragraph per line", "one\ntwo", "<p>one</p>\n<p>two</p>"],
  ["blank lines produce nothing", "a\n\n  \t\nb", "<p>a</p>\n<p>b</p>"],
  ["leading whitespace stays in a paragraph", "   indented", "<p>   indented</p>"],
  ["fence with language", "```py\nx < 1\n```", '<pre data-lang="py"><code>x &lt; 1</code></pre>'],
  ["no inline rules inside a fence", "```\n**b** `c` [l](https://a.b)\n```",
    '<pre data-lang=""><code>**b** `c` [l](https://a.b)</code></pre>'],
  ["fence keeps blank lines and indentation", "```js\n  a\n\n  b\n```", '<pre data-lang="js"><code>  a\n\n  b</code></pre>'],
  ["indented fence with trailing space", "  ```sh  \necho\n   ```", '<pre data-lang="sh"><code>echo</code></pre>'],
  ["fence language is word characters only", "```c++\nx", "<p>```c++</p>\n<p>x</p>"],
  ["fence line with more text is no fence", "``` py x\ny", "<p>``` py x</p>\n<p>y</p>"],
  ["unterminated fence with lines is emitted", "text\n```py\na\nb", '<p>text</p>\n<pre data-lang="py"><code>a\nb</code></pre>'],
  ["fence as the last line renders nothing", "a\n```", "<p>a</p>"],
  ["fence closes an open list", "- a\n```\nb\n```", '<ul>\n<li>a</li>\n</ul>\n<pre data-lang=""><code>b</code></pre>'],
  ["headings one to four", "# a\n## b\n### c\n#### d", "<h1>a</h1>\n<h2>b</h2>\n<h3>c</h3>\n<h4>d</h4>"],
  ["five hashes is a paragraph", "##### five", "<p>##### five</p>"],
  ["hash without whitespace is a paragraph", "#tag", "<p>#tag</p>"],
  ["indented hash is a paragraph", " # x", "<p> # x</p>"],
  ["heading text gets inline rules", "## **Big** `x`", "<h2><strong>Big</strong> <code>x</code></h2>"],
  ["ordered before unordered", "1. one\n2) two\n- three",
    "<ol>\n<li>one</li>\n<li>two</li>\n</ol>\n<ul>\n<li>three</li>\n</ul>"],
  ["all unordered markers, indentation does not nest", "- a\n  * b\n+ c", "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>"],
  ["blank line closes a list", "- a\n\n- b", "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>"],
  ["text line closes a list", "1. a\ntext", "<ol>\n<li>a</li>\n</ol>\n<p>text</p>"],
  ["heading closes a list", "- a\n# h", "<ul>\n<li>a</li>\n</ul>\n<h1>h</h1>"],
  ["marker without whitespace is text", "-a\n1.b", "<p>-a</p>\n<p>1.b</p>"],
  ["an item starting with stars is an item", "* *x*", "<ul>\n<li><em>x</em></li>\n</ul>"],
  ["link in a list item", "- [a](https://a.b)", `<ul>\n<li><a href="https://a.b" ${LINK_ATTRS}>a</a></li>\n</ul>`],
  // A carriage return stays part of its line.
  ["CRLF paragraphs keep the CR", "a\r\nb", "<p>a\r</p>\n<p>b</p>"],
  ["heading ending in CR is a paragraph", "# Title\r\nx", "<p># Title\r</p>\n<p>x</p>"],
  ["item ending in CR is a paragraph", "- item\r\n- two", "<p>- item\r</p>\n<ul>\n<li>two</li>\n</ul>"],
  ["fence lines with CR still fence", "```py\r\nx\r\n```\r", '<pre data-lang="py"><code>x\r</code></pre>'],
  ["a lone CR line is blank", "- a\n\r\n- b", "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>"],
];

test("renderMarkdown renders the line-based subset exactly", () => {
  for (const [name, input, expected] of MARKDOWN_CASES) {
    assert.equal(renderMarkdown(input), expected, name);
  }
});

// What the model writes must never become markup of its own: no element, no attribute, no
// address other than http(s), whichever rule the text passes through.
const INJECTION_CASES = [
  ["tag in a paragraph", "<b>bold</b>", "<p>&lt;b&gt;bold&lt;/b&gt;</p>"],
  ["script tag", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
  ["tag in a heading", "# <img src=x onerror=alert(1)>", "<h1>&lt;img src=x onerror=alert(1)&gt;</h1>"],
  ["tag in an item", "- <iframe>", "<ul>\n<li>&lt;iframe&gt;</li>\n</ul>"],
  ["tag in a code block", "```\n</code></pre><script>x</script>\n```",
    '<pre data-lang=""><code>&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;</code></pre>'],
  ["tag in an unterminated fence", "```html\n<script>", '<pre data-lang="html"><code>&lt;script&gt;</code></pre>'],
  ["tag in a code span", "`<b>`", "<p><code>&lt;b&gt;</code></p>"],
  ["quote cannot leave the address", '[x](https://a.b/"onmouseover="alert(1))',
    `<p><a href="https://a.b/&quot;onmouseover=&quot;alert(1" ${LINK_ATTRS}>x</a>)</p>`],
  ["apostrophe is escaped", "[x](https://a.b/'a)", `<p><a href="https://a.b/&#39;a" ${LINK_ATTRS}>x</a></p>`],
  ["javascript link", "[click](javascript:alert(document.cookie))", "<p>[click](javascript:alert(document.cookie))</p>"],
  ["data link", "[x](data:text/html,<script>alert(1)</script>)",
    "<p>[x](data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;)</p>"],
  ["entity stays literal", "&lt;b&gt;", "<p>&amp;lt;b&amp;gt;</p>"],
  ["event attribute text", 'a onclick="x"', "<p>a onclick=&quot;x&quot;</p>"],
];

test("renderMarkdown lets no model text become markup", () => {
  for (const [name, input, expected] of INJECTION_CASES) {
    const html = renderMarkdown(input);
    assert.equal(html, expected, name);
  }
});

test("every tag renderMarkdown emits is from its fixed set", () => {
  const ALLOWED = /^<\/?(p|h[1-4]|ul|ol|li|pre|code|strong|em|a)( data-lang="\w*"| href="https?:\/\/[^"\s]+" target="_blank" rel="noopener noreferrer")?>$/;
  const nasty = [
    "<svg/onload=alert(1)>", "**<a href=x>**", "*<img src=x>*", "`<x>`", "[<b>](https://a.b/<c>)",
    "# [x](javascript:1)", "1. **`<s>`**", "```\n<x>\n```\n<y>", "[a](https://a.b) <a href='javascript:1'>",
    "**a `b** c`", "*a **b* c**", "[a **b](https://x.y) c**", "\"'><script>",
  ].join("\n");
  for (const tag of renderMarkdown(nasty).match(/<[^>]*>/g)) assert.match(tag, ALLOWED, tag);
});
