// Property tests of the Markdown renderer: for random and hostile inputs, the markup it produces,
// read by an HTML parser the way the page's innerHTML reads it, holds only the renderer's own
// elements and attributes, links only to http(s) addresses, and shows exactly the model's text.

import { test } from "node:test";
import assert from "node:assert/strict";

import { parse, parseFragment } from "parse5";

import { escapeHtml, renderInline, renderMarkdown } from "../../../ui/assets/markdown.js";

const ELEMENTS = new Set(["p", "h1", "h2", "h3", "h4", "ul", "ol", "li", "pre", "code", "strong", "em", "a"]);
const LINK_REL = "noopener noreferrer";

// The page sets the markup as the innerHTML of a div.
const DIV = parse("<!DOCTYPE html><div></div>").childNodes[1].childNodes[1].childNodes[0];

function readAsPage(html) {
  return parseFragment(DIV, html);
}

// What the HTML parser does to any text before it reads it: line breaks become line feeds and NUL
// characters in element text are dropped.
function asParsed(text) {
  return text.replace(/\r\n?/g, "\n").replace(/\0/g, "");
}

// Checks every node under `parent`; returns the text nodes in document order. Between blocks (at
// the top and inside lists) the only text is the line feed that joins them.
function checkNodes(parent, texts, where, input) {
  for (const node of parent.childNodes) {
    if (node.nodeName === "#text") {
      if (parent.nodeName === "#document-fragment" || parent.nodeName === "ul" || parent.nodeName === "ol") {
        assert.equal(node.value, "\n", `${where}: text between blocks`);
      } else {
        texts.push(node.value);
      }
      continue;
    }
    assert.ok(ELEMENTS.has(node.nodeName), `${where}: element <${node.nodeName}>`);
    assert.equal(node.namespaceURI, "http://www.w3.org/1999/xhtml", `${where}: namespace of <${node.nodeName}>`);
    const attributes = Object.fromEntries(node.attrs.map((attr) => [attr.name, attr.value]));
    if (node.nodeName === "a") {
      assert.deepEqual(Object.keys(attributes).sort(), ["href", "rel", "target"], `${where}: link attributes`);
      assert.match(attributes.href, /^https?:\/\/\S/, `${where}: link address`);
      assert.equal(attributes.target, "_blank", `${where}: link target`);
      assert.equal(attributes.rel, LINK_REL, `${where}: link rel`);
      // An attribute value reads a NUL as U+FFFD.
      const source = asParsed(input).replaceAll("\0", "\ufffd");
      assert.ok(source.includes(attributes.href), `${where}: link address ${JSON.stringify(attributes.href)} is not the input's`);
    } else if (node.nodeName === "pre") {
      assert.deepEqual(Object.keys(attributes), ["data-lang"], `${where}: code block attributes`);
      assert.match(attributes["data-lang"], /^\w*$/, `${where}: code block language`);
    } else {
      assert.deepEqual(node.attrs, [], `${where}: attributes of <${node.nodeName}>`);
    }
    checkNodes(node, texts, where, input);
  }
  return texts;
}

// Every text shown is a piece of the input as written, in the input's order: nothing of the
// model's text is decoded, doubly escaped or invented.
function checkTexts(texts, input, where) {
  const source = asParsed(input);
  let from = 0;
  for (const text of texts) {
    const at = source.indexOf(text, from);
    assert.ok(at >= 0, `${where}: shown text ${JSON.stringify(text)} is not the input's, in order`);
    from = at + text.length;
  }
}

function checkMarkdown(input) {
  const where = `renderMarkdown(${JSON.stringify(input)})`;
  const texts = checkNodes(readAsPage(renderMarkdown(input)), [], where, input);
  checkTexts(texts, input, where);
}

function checkInline(input) {
  const where = `renderInline(escapeHtml(${JSON.stringify(input)}))`;
  const fragment = readAsPage(`<p>${renderInline(escapeHtml(input))}</p>`);
  assert.equal(fragment.childNodes.length, 1, `${where}: the paragraph stays one element`);
  checkTexts(checkNodes(fragment, [], where, input), input, where);
}

// Pieces that mean something to the renderer or to an HTML parser, and plain text around them.
const PIECES = [
  "<script>alert(1)</script>", "<img src=x onerror=alert(1)>", '<a href="javascript:alert(1)">', "<svg onload=alert(1)>",
  "<style>", "<iframe>", "<math><mi>", "<template>", "<noscript>", "<plaintext>", "<xmp>", "<textarea>", "<!--", "-->",
  "<![CDATA[", "</p>", "</code></pre>", "</a>", "<p", ">", "<", '"', "'", "&", "&amp;", "&lt;", "&#39;", "&#x3C;", "&quot",
  "`", "``", "```", "```js", "```<b>", "**", "*", "_", "[", "]", "](", "(", ")", "[x](", "https://", "http://",
  "javascript:", "data:text/html,", "//evil.example", "# ", "## ", "#### ", "##### ", "#", "1. ", "2) ", "- ", "+ ", "* ",
  " ", "  ", "\t", "\n", "\n\n", "\r", "\r\n", "\0", "\\", "$1", "$&", "$`", "$'", "data-lang=", " onclick=", " href=",
  "target=_top", "x", "word", "é", "😀", "\u2028", "\u00a0", "\ufeff",
];

// A small seeded generator (mulberry32), so a failure names a case that can be run again.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomInput(random) {
  const parts = [];
  const length = Math.floor(random() * 24);
  for (let i = 0; i < length; i++) {
    const pick = random();
    if (pick < 0.75) {
      parts.push(PIECES[Math.floor(random() * PIECES.length)]);
    } else if (pick < 0.9) {
      parts.push(String.fromCharCode(32 + Math.floor(random() * 95)));
    } else {
      // Any code unit, lone surrogates included.
      parts.push(String.fromCharCode(Math.floor(random() * 0x10000)));
    }
  }
  return parts.join("");
}

const HOSTILE = [
  "", "<b>x</b>", "# <img src=x onerror=alert(1)>", "```\n</code></pre><script>x</script>\n```",
  '[x](https://a.b/"onmouseover="alert(1))', "[x](javascript:alert(1))", "[x](https://a.b/*y*)", "[x](https://a.b/**y**)",
  "[x](https://a.b/`y`)", "[`x`](https://a.b)", "[[x](https://a)](https://b)", "**[x](https://a.b)**",
  "``` <x\n```", "```js\r\n<x>\r\n```\r", "a\r\n\r\n- b\r\n", "&lt;b&gt; &amp;amp; &#x3C;", "*<img src=x>*",
  "1. **`<s>`**", "- [a](http://x) <a href='javascript:1'>", "<plaintext>\n# after", "<!-- \n--> <b>",
  "a\0b\0\n```\n\0\n```", "\ud800 lone \udc00 surrogates", "$1 $& $` $' ](", "# a\n## b\n### c\n#### d\n##### e",
];

test("hostile inputs render only the renderer's own markup and the input's text", () => {
  for (const input of HOSTILE) {
    checkMarkdown(input);
    checkInline(input);
  }
});

test("random inputs render only the renderer's own markup and the input's text", () => {
  const random = generator(0x5eed);
  for (let i = 0; i < 3000; i++) {
    const input = randomInput(random);
    checkMarkdown(input);
    checkInline(input);
  }
});

test("the checks catch markup that is not the renderer's", () => {
  // The property checks themselves, against markup the renderer must never produce.
  const bad = [
    ["<p><img src=x></p>", "x"], ['<p><a href="javascript:x" target="_blank" rel="noopener noreferrer">x</a></p>', "x"],
    ['<p><a href="https://a.b">x</a></p>', "x"], ['<pre data-lang="x" class="y"><code>x</code></pre>', "x"],
    ["<p>&amp;lt;</p>", "<"], ["<p>y</p>", "x"], ["<p>b</p>\n<p>a</p>", "a\nb"],
    ['<p><a href="https://a.b/<em>y</em>" target="_blank" rel="noopener noreferrer">x</a></p>', "[x](https://a.b/*y*)"],
  ];
  for (const [html, input] of bad) {
    assert.throws(() => checkTexts(checkNodes(readAsPage(html), [], html, input), input, html), assert.AssertionError, html);
  }
});
