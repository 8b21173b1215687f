import { test } from "node:test";
import assert from "node:assert/strict";

import { deriveTitle, formatBytes } from "../../../ui/assets/format.js";
import { newConversation, newUuid, nowStamp } from "../../../ui/assets/state.js";

test("deriveTitle takes the first non-blank line, cut to 48 UTF-16 units", () => {
  const sixty = "a".repeat(60);
  const cases = [
    ["short text", "Hello there", "Hello there"],
    ["text trimmed, first line taken unchanged", "  \n\n  Fix the build  \nmore", "Fix the build  "],
    ["only whitespace", " \n\t\n ", "New conversation"],
    ["empty", "", "New conversation"],
    ["exactly 48 stays", "b".repeat(48), "b".repeat(48)],
    ["49 is cut", "c".repeat(49), `${"c".repeat(47)}…`],
    ["60 letters", sixty, `${"a".repeat(47)}…`],
    ["later lines are ignored", `first\n${sixty}`, "first"],
    ["inner whitespace kept", "a  \t b", "a  \t b"],
    ["carriage return stays with its line", "title\r\nbody", "title\r"],
  ];
  for (const [name, input, expected] of cases) {
    const title = deriveTitle(input);
    assert.equal(title, expected, name);
    assert.ok(title.length <= 48, name);
  }
});

test("deriveTitle never leaves half of a surrogate pair", () => {
  // 46 letters, then an emoji (two units) at units 46 and 47, then more: a cut at 47 would split it.
  const text = `${"x".repeat(46)}😀${"y".repeat(10)}`;
  const title = deriveTitle(text);
  assert.equal(title, `${"x".repeat(46)}…`);
  assert.doesNotThrow(() => encodeURIComponent(title));
  // A pair that ends before the cut is kept whole.
  assert.equal(deriveTitle(`${"x".repeat(45)}😀${"y".repeat(10)}`), `${"x".repeat(45)}😀…`);
});

test("formatBytes uses 1024 steps and the fixed decimals", () => {
  const cases = [
    [0, "0 B"],
    [1000, "1000 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [1.25 * 1024 * 1024, "1.3 MB"],
    [1.5 * 1024 ** 3, "1.50 GB"],
    [1181116006, "1.10 GB"],
    [5 * 1024 ** 4, "5120.00 GB"],
  ];
  for (const [count, expected] of cases) assert.equal(formatBytes(count), expected, String(count));
});

test("new records carry a v4 UUID and a millisecond UTC stamp", () => {
  const ids = new Set(Array.from({ length: 50 }, newUuid));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(nowStamp(), /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  const conversation = newConversation({ provider: "openai", model: "gpt-x" });
  assert.deepEqual(Object.keys(conversation), ["id", "title", "provider", "model", "updated_at", "messages"]);
  assert.equal(conversation.title, "New conversation");
  assert.equal(conversation.provider, "openai");
  assert.equal(conversation.model, "gpt-x");
  assert.deepEqual(conversation.messages, []);
});
