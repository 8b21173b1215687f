// Small text helpers of the page. Lengths are JavaScript string lengths: UTF-16 code units.

export const NEW_CONVERSATION_TITLE = "New conversation";
export const TITLE_LIMIT = 48;

function isHighSurrogate(unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

// The first line of the text that holds something other than white space, cut to the limit.
export function deriveTitle(text) {
  const line = String(text).trim().split("\n").find((candidate) => /\S/.test(candidate));
  if (line === undefined) return NEW_CONVERSATION_TITLE;
  if (line.length <= TITLE_LIMIT) return line;
  let cut = TITLE_LIMIT - 1;
  // Never end on half a surrogate pair: a lone surrogate is not valid Unicode, and the back end's
  // strict JSON reader would refuse the whole conversation that carries it.
  if (isHighSurrogate(line.charCodeAt(cut - 1))) cut -= 1;
  return `${line.slice(0, cut)}…`;
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

export function formatBytes(count) {
  if (count < KB) return `${count} B`;
  if (count < MB) return `${(count / KB).toFixed(0)} KB`;
  if (count < GB) return `${(count / MB).toFixed(1)} MB`;
  return `${(count / GB).toFixed(2)} GB`;
}
