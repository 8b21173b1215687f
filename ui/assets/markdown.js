// The small Markdown subset used for model answers. Everything the model writes is escaped
// before any markup is added, and the only markup added is the fixed set of tags below, so an
// answer can never bring its own elements, attributes or script into the page.

const ESCAPES = [
  [/&/g, "&amp;"],
  [/</g, "&lt;"],
  [/>/g, "&gt;"],
  [/"/g, "&quot;"],
  [/'/g, "&#39;"],
];

export function escapeHtml(text) {
  let out = String(text);
  for (const [pattern, entity] of ESCAPES) out = out.replace(pattern, entity);
  return out;
}

// Applied in this order, each to the result of the one before. `.` and `$` keep their plain
// JavaScript meaning: `.` stops at any line terminator and `$` is the end of the text.
const INLINE_RULES = [
  [/`([^`]+)`/g, "<code>$1</code>"],
  [/\*\*([^*]+)\*\*/g, "<strong>$1</strong>"],
  [/(^|\W)\*([^*\n]+)\*(?=\W|$)/g, "$1<em>$2</em>"],
  // The text is already escaped, so the address holds no quote that could end the attribute.
  [/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g,
    (_, label, address) => `<a href="${unformat(address)}" target="_blank" rel="noopener noreferrer">${label}</a>`],
];

// The earlier rules see an address as text and may have formatted parts of it (`/*b*` in a path).
// Escaped text has no "<" of its own, so every tag in an address is theirs: putting back the
// marks they consumed restores the address as written.
const FORMAT_MARKS = { code: "`", strong: "**", em: "*" };

function unformat(address) {
  return address.replace(/<\/?(code|strong|em)>/g, (_, tag) => FORMAT_MARKS[tag]);
}

export function renderInline(escaped) {
  let out = escaped;
  for (const [pattern, replacement] of INLINE_RULES) out = out.replace(pattern, replacement);
  return out;
}

const FENCE = /^\s*```(\w*)\s*$/;
const BLANK = /^\s*$/;
const HEADING = /^(#{1,4})\s+(.*)$/;
const ORDERED_ITEM = /^\s*\d+[.)]\s+(.*)$/;
const UNORDERED_ITEM = /^\s*[-*+]\s+(.*)$/;

function codeBlock(language, lines) {
  return `<pre data-lang="${escapeHtml(language)}"><code>${escapeHtml(lines.join("\n"))}</code></pre>`;
}

// Line-based: one block per line, no nesting, no joining of lines into paragraphs. A carriage
// return stays part of its line, which keeps a heading or list line that ends in one a paragraph.
export function renderMarkdown(text) {
  const pieces = [];
  let fenceOpen = false;
  let fenceLanguage = "";
  let fenceLines = [];
  let listKind = null;

  const closeList = () => {
    if (listKind) pieces.push(`</${listKind}>`);
    listKind = null;
  };

  for (const line of String(text).split("\n")) {
    const fence = FENCE.exec(line);
    if (fence) {
      if (fenceOpen) {
        pieces.push(codeBlock(fenceLanguage, fenceLines));
        fenceLines = [];
        fenceOpen = false;
      } else {
        closeList();
        fenceOpen = true;
        fenceLanguage = fence[1];
      }
      continue;
    }
    if (fenceOpen) {
      fenceLines.push(line);
      continue;
    }
    if (BLANK.test(line)) {
      closeList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      closeList();
      const level = heading[1].length;
      pieces.push(`<h${level}>${renderInline(escapeHtml(heading[2]))}</h${level}>`);
      continue;
    }
    const ordered = ORDERED_ITEM.exec(line);
    const item = ordered ?? UNORDERED_ITEM.exec(line);
    if (item) {
      const kind = ordered ? "ol" : "ul";
      if (listKind !== kind) {
        closeList();
        pieces.push(`<${kind}>`);
        listKind = kind;
      }
      pieces.push(`<li>${renderInline(escapeHtml(item[1]))}</li>`);
      continue;
    }
    closeList();
    pieces.push(`<p>${renderInline(escapeHtml(line))}</p>`);
  }
  if (fenceOpen && fenceLines.length > 0) pieces.push(codeBlock(fenceLanguage, fenceLines));
  closeList();
  return pieces.join("\n");
}
