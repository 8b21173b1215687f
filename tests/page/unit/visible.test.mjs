import { test } from "node:test";
import assert from "node:assert/strict";

import { clipPoint, visibleSegments } from "../../../ui/assets/render.js";

// Segments as one string, escapes in angle brackets, to compare tables at a glance.
const shown = (text, options) =>
  visibleSegments(text, options).map((segment) => ("text" in segment ? segment.text : `<${segment.escape}>`)).join("");

test("characters that would not show, or would move their neighbours, are drawn as their code points", () => {
  const cases = [
    ["right-to-left override", "ls\u202e txt.sh", "ls<\\u{202e}> txt.sh"],
    ["every embedding, override and isolate", "\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
      "<\\u{202a}><\\u{202b}><\\u{202c}><\\u{202d}><\\u{2066}><\\u{2067}><\\u{2068}><\\u{2069}>"],
    ["directional marks", "a\u200eb\u200fc\u061cd", "a<\\u{200e}>b<\\u{200f}>c<\\u{061c}>d"],
    ["zero-width characters", "r\u200bm\u200c\u200d\u2060\ufeff", "r<\\u{200b}>m<\\u{200c}><\\u{200d}><\\u{2060}><\\u{feff}>"],
    ["controls, C0 and C1 and DEL", "\u0000\u001b[31m\u007f\u0085\u009b", "<\\u{0000}><\\u{001b}>[31m<\\u{007f}><\\u{0085}><\\u{009b}>"],
    ["line breaks of a one-line value", "a\nb\r\u2028c\u2029", "a<\\u{000a}>b<\\u{000d}><\\u{2028}>c<\\u{2029}>"],
    ["unusual spaces, the plain one kept", "a\u00a0b\u3000c\u2009d e\tf", "a<\\u{00a0}>b<\\u{3000}>c<\\u{2009}>d e<\\u{0009}>f"],
    ["tag characters and soft hyphen", "x\u{e0041}\u{e007f}\u00ad", "x<\\u{e0041}><\\u{e007f}><\\u{00ad}>"],
    ["lone surrogate", "a\ud800b", "a<\\u{d800}>b"],
    ["visible text of any script stays", "é😀 שלום مرحبا 漢字", "é😀 שלום مرحبا 漢字"],
  ];
  for (const [name, text, expected] of cases) assert.equal(shown(text), expected, name);

  // In text of several lines, line feeds and tabs keep their meaning; a carriage return does not.
  assert.equal(shown("one\n\ttwo\r\n\u202e", { multiline: true }), "one\n\ttwo<\\u{000d}>\n<\\u{202e}>");
  // Between quotes, the value's own backslashes and quotes are escaped, so text that looks like an
  // escape or like the end of the value reads differently from a real one.
  assert.equal(shown('say "hi" \\u{202e}\u202e', { quoted: true }), 'say \\"hi\\" \\\\u{202e}<\\u{202e}>');
  assert.deepEqual(visibleSegments("\u202e\u202e"), [{ escape: "\\u{202e}" }, { escape: "\\u{202e}" }]);
});

test("a cut for showing in part falls after whole lines or at the unit limit, never inside a pair", () => {
  const cases = [
    ["short enough", "abc", { units: 5 }, 3],
    ["at the unit limit", "abcdef", { units: 4 }, 4],
    ["after two lines", "a\nb\nc\nd", { lines: 2 }, 4],
    ["lines within the limit", "a\nb", { lines: 2 }, 3],
    ["the unit limit first", "aaaa\nb\nc", { lines: 2, units: 3 }, 3],
    ["the line limit first", "a\nb\ncccccc", { lines: 1, units: 5 }, 2],
    ["pair straddling the limit", "ab😀c", { units: 3 }, 2],
  ];
  for (const [name, text, limits, expected] of cases) assert.equal(clipPoint(text, limits), expected, name);
});
