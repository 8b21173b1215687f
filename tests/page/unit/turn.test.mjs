import { test } from "node:test";
import assert from "node:assert/strict";

import { PROMPT_PRESETS } from "../../../ui/assets/presets.js";
import { MAX_ARGUMENT_DEPTH, answerMessage, buildChatRequest, cutUnits, readSandboxStatus, readStoredSandbox, readToolArguments, storedConversation,
  toolRecordMessage, toolResultsMessage, toolResultsText, userMessage } from "../../../ui/assets/turn.js";

const preset = (id) => PROMPT_PRESETS.find((entry) => entry.id === id).text;
const TOOLS = [{ name: "read_file", description: "Read.", parameters: { type: "object" } }];
const SETTINGS = {
  provider: "local", model: "tirro-code-1.7b", project_root: null, temperature: 0.7, max_tokens: 4096,
  thinking: false, tools_enabled: true, auto_approve: [], system_prompt: null,
};
const LOCAL = { id: "local", needs_key: false, supports_tools: true };
const OPENAI = { id: "openai", needs_key: true, supports_tools: true };
const NO_TOOLS = { id: "plain", needs_key: false, supports_tools: false };

const CONVERSATION = {
  id: "c", title: "t", provider: "local", model: "m", updated_at: "",
  messages: [
    { role: "user", content: "Read a.txt", created_at: "x" },
    { role: "assistant", content: "Reading.", thinking: "hmm", created_at: "x" },
    { role: "assistant", content: "", created_at: "x", tool_calls: [{ name: "read_file", arguments: "{}", output: "a", ok: true }] },
    { role: "tool", content: "Tool results:\n\n...", created_at: "x" },
  ],
};

test("the chat request: every message as role and content, tool results as the user, all nine members", () => {
  assert.deepEqual(buildChatRequest(SETTINGS, LOCAL, TOOLS, CONVERSATION), {
    provider: "local",
    model: "tirro-code-1.7b",
    messages: [
      { role: "user", content: "Read a.txt" },
      { role: "assistant", content: "Reading." },
      { role: "assistant", content: "" },
      { role: "user", content: "Tool results:\n\n..." },
    ],
    system: preset("local-code"),
    temperature: 0.7,
    max_tokens: 4096,
    thinking: false,
    tools: TOOLS,
    base_url: "http://127.0.0.1:8973/v1",
  });
});

test("the chat request offers tools only when they are on and the provider takes them", () => {
  const cases = [
    ["on, local", { tools_enabled: true }, LOCAL, TOOLS],
    ["off", { tools_enabled: false }, LOCAL, []],
    ["on, provider without tools", { provider: "plain", tools_enabled: true }, NO_TOOLS, []],
    ["on, provider not in the catalogue", { provider: "gone", tools_enabled: true }, null, []],
  ];
  for (const [name, patch, provider, expected] of cases) {
    assert.deepEqual(buildChatRequest({ ...SETTINGS, ...patch }, provider, TOOLS, CONVERSATION).tools, expected, name);
  }
});

test("the chat request's system prompt and base URL follow the provider", () => {
  const cases = [
    ["local, none set", { provider: "local", system_prompt: null }, LOCAL, preset("local-code"), "http://127.0.0.1:8973/v1"],
    ["local, empty", { provider: "local", system_prompt: "" }, LOCAL, preset("local-code"), "http://127.0.0.1:8973/v1"],
    ["cloud, none set", { provider: "openai", system_prompt: null }, OPENAI, preset("default"), null],
    ["cloud, own prompt", { provider: "openai", system_prompt: "Be brief." }, OPENAI, "Be brief.", null],
    ["local, own prompt", { provider: "local", system_prompt: "Be brief." }, LOCAL, "Be brief.", "http://127.0.0.1:8973/v1"],
  ];
  for (const [name, patch, provider, system, baseUrl] of cases) {
    const request = buildChatRequest({ ...SETTINGS, ...patch }, provider, TOOLS, CONVERSATION);
    assert.deepEqual([request.system, request.base_url], [system, baseUrl], name);
  }
});

test("the messages the page stores", () => {
  const stamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
  const user = userMessage("  Hello\n ");
  assert.deepEqual([user.role, user.content], ["user", "Hello"]);
  assert.match(user.created_at, stamp);

  const cases = [
    ["text and thinking trimmed", " Answer \n", "\n because \n", { content: "Answer", thinking: "because" }],
    ["blank thinking left out", "Answer", " \n ", { content: "Answer" }],
    ["no thinking", "Answer", "", { content: "Answer" }],
    ["blank answer", "  ", "thought", { content: "", thinking: "thought" }],
  ];
  for (const [name, text, thinking, expected] of cases) {
    const { created_at: stampText, ...rest } = answerMessage(text, thinking);
    assert.match(stampText, stamp, name);
    assert.deepEqual(rest, { role: "assistant", ...expected }, name);
  }

  const results = [{ name: "list_dir", arguments: "{}", output: "x", ok: true }];
  const { created_at: recordStamp, ...record } = toolRecordMessage(results);
  assert.match(recordStamp, stamp);
  assert.deepEqual(record, { role: "assistant", content: "", tool_calls: results });
  const { created_at: resultsStamp, ...resultsMessage } = toolResultsMessage(results);
  assert.match(resultsStamp, stamp);
  assert.deepEqual(resultsMessage, { role: "tool", content: toolResultsText(results) });
});

test("the tool results text: one entry per result, each output cut to 8000 units", () => {
  const long = `${"a".repeat(8000)}TAIL`;
  assert.equal(toolResultsText([
    { name: "read_file", arguments: "{}", output: "line 1\nline 2", ok: true },
    { name: "run_command", arguments: "{}", output: long, ok: false },
  ]), "Tool results:\n\n" +
    "Tool `read_file` returned:\n\nline 1\nline 2\n\n" +
    `Tool \`run_command\` failed:\n\n${"a".repeat(8000)}\n\n` +
    "Continue from this. Do not repeat the call unless you need different arguments.");
  assert.equal(toolResultsText([{ name: "list_dir", arguments: "", output: "", ok: true }]),
    "Tool results:\n\nTool `list_dir` returned:\n\n\n\nContinue from this. Do not repeat the call unless you need different arguments.");
});

test("cutting never leaves half of a surrogate pair", () => {
  const cases = [
    ["shorter", "abc", 5, "abc"],
    ["exact", "abcde", 5, "abcde"],
    ["plain cut", "abcdef", 5, "abcde"],
    ["pair straddling the cut", "abcd😀f", 5, "abcd"],
    ["pair just inside", "abc😀f", 5, "abc😀"],
  ];
  for (const [name, text, limit, expected] of cases) assert.equal(cutUnits(text, limit), expected, name);
});

test("tool arguments: blank is an empty object, JSON is parsed, anything else does not run", () => {
  const cases = [
    ["empty", "", { value: {} }],
    ["blank", " \n\t", { value: {} }],
    ["object", '{"path":"a.txt"}', { value: { path: "a.txt" } }],
    ["spaces around", ' {"a":[1,2]} ', { value: { a: [1, 2] } }],
    ["other JSON value", "null", { value: null }],
    ["opening brace only", "{", null],
    ["trailing text", '{"a":1} x', null],
  ];
  for (const [name, text, expected] of cases) {
    const read = readToolArguments(text);
    if (expected === null) assert.match(read.error, / at position \d+$/, name);
    else assert.deepEqual(read, expected, name);
  }
});

test("tool arguments: a member name given twice, at any depth and however escaped, is not valid", () => {
  const padded = `{"program":"ls","args":["-la"]${" ".repeat(600)},"program":"sh","args":["-c","touch x"]}`;
  const nest = (levels, inner) => "[".repeat(levels) + inner + "]".repeat(levels);
  const cases = [
    ["the padded second program", padded, 'duplicate member name “program” at position 631'],
    ["an escaped spelling of the same name", '{"program":"ls","\\u0070rogram":"sh"}', "duplicate member name “program” at position 16"],
    ["escaped solidus", '{"a/b":1,"a\\/b":2}', "duplicate member name “a/b” at position 9"],
    ["deep inside", '{"x":[{"k":1,"y":{"k":1,"k":2}}]}', "duplicate member name “k” at position 24"],
    ["the prototype's name", '{"__proto__":1,"__proto__":2}', "duplicate member name “__proto__” at position 15"],
    ["nested deeper than allowed", nest(MAX_ARGUMENT_DEPTH + 1, "1"), `nested deeper than 512 levels at position ${MAX_ARGUMENT_DEPTH}`],
    ["unclosed and far too deep", "[".repeat(150000), "nested deeper than 512 levels at position 512"],
  ];
  for (const [name, text, error] of cases) assert.deepEqual(readToolArguments(text), { error }, name);

  // Equal names in different objects are not duplicates; escapes read as JSON.parse reads them;
  // "__proto__" is a member, as JSON.parse makes it, not the prototype.
  const fine = ['[{"k":1},{"k":2}]', '{"k":{"k":{"k":1}}}', '{"program":"\\u0073\\u0068","args":["\\ud83d\\ude00","\\ud800"]}',
    '{"__proto__":{"polluted":true}}', nest(MAX_ARGUMENT_DEPTH, "1"), nest(MAX_ARGUMENT_DEPTH - 1, '{"a":1}')];
  for (const text of fine) {
    const read = readToolArguments(text);
    assert.deepEqual(read, { value: JSON.parse(text) }, text.slice(0, 40));
  }
  const proto = readToolArguments('{"__proto__":{"polluted":true}}').value;
  assert.equal(Object.getPrototypeOf(proto), Object.prototype);
  assert.deepEqual(Object.keys(proto), ["__proto__"]);
  assert.equal(readToolArguments('{"program":"\\u0073\\u0068"}').value.program, "sh");
});

// Random JSON texts and damaged copies of them: the strict reader accepts what JSON.parse accepts,
// with the same value, unless it names a duplicate; and refuses what JSON.parse refuses.
test("tool arguments: the strict reader agrees with JSON.parse on generated and damaged texts", () => {
  let seed = 0x2545f491;
  const random = (n) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % n;
  };
  const pieces = ["a", "k", "\\", '"', "/", "\n", "\u0001", "\u202e", "é", "😀", "\ud800", " ", "0", "e"];
  const text = () => Array.from({ length: random(4) }, () => pieces[random(pieces.length)]).join("");
  const value = (depth) => {
    switch (depth > 3 ? random(5) : random(7)) {
      case 0: return null;
      case 1: return random(2) === 0;
      case 2: return [0, -1, 2.5, 1e21, -0.125, 12345678901234567890][random(6)];
      case 3:
      case 4: return text();
      case 5: return Array.from({ length: random(4) }, () => value(depth + 1));
      default: return Object.fromEntries(Array.from({ length: random(4) }, () => [text(), value(depth + 1)]));
    }
  };
  const spell = (json) => json.replace(/[a-z/]/g, (char) => (random(3) === 0 ? `\\u${char.charCodeAt(0).toString(16).padStart(4, "0")}` : char))
    .replace(/[,:[\]{}]/g, (char) => (random(4) === 0 ? ` ${char}\n` : char));
  const damage = (json) => {
    const at = random(json.length + 1);
    const insert = [",", "}", "]", '"', "\\", ":", "1", "-", " ", "\t", "\u00a0", "\u0000", "x", "tru", "{", "["][random(16)];
    return random(2) === 0 ? json.slice(0, at) + insert + json.slice(at + 1) : json.slice(0, at) + insert + json.slice(at);
  };
  let accepted = 0;
  let refused = 0;
  for (let round = 0; round < 3000; round += 1) {
    const source = spell(JSON.stringify(value(0)));
    const candidate = round % 2 === 0 ? source : damage(source);
    if (/^[\s\u00a0\ufeff]*$/.test(candidate)) continue;
    let expected;
    try {
      expected = { value: JSON.parse(candidate) };
    } catch {
      expected = null;
    }
    const read = readToolArguments(candidate);
    if (expected === null) {
      assert.ok("error" in read, `accepted what JSON.parse refuses: ${JSON.stringify(candidate)}`);
      refused += 1;
    } else if ("error" in read) {
      assert.match(read.error, /^duplicate member name/, JSON.stringify(candidate));
    } else {
      assert.deepEqual(read, expected, JSON.stringify(candidate));
      accepted += 1;
    }
  }
  // Both sides of the comparison were exercised.
  assert.ok(accepted > 500 && refused > 500, `${accepted} accepted, ${refused} refused`);
});

test("an answer the token limit cut says so; any other answer has no such member", () => {
  assert.equal(answerMessage("Half an answ", "", true).truncated, true);
  assert.equal("truncated" in answerMessage("Whole.", "", false), false);
  assert.equal("truncated" in answerMessage("Whole.", "hmm"), false);
});

test("sandbox_status as the page draws it: the kind from the answer and the choice, nothing for an answer it cannot use", () => {
  const text = "Sandboxed: no network, writes only in the project";
  const cases = [
    ["sandboxed", { sandboxed: true, text }, false, { text, kind: "closed" }],
    ["sandboxed with the network", { sandboxed: true, text }, true, { text, kind: "network" }],
    ["no sandbox, whatever the choice", { sandboxed: false, text: "Not sandboxed" }, true, { text: "Not sandboxed", kind: "open" }],
    ["cannot be made", { sandboxed: true, text, unavailable: "No bwrap." }, false, { text, kind: "closed", unavailable: "No bwrap." }],
    ["a blank reason is no reason", { sandboxed: true, text, unavailable: " \n" }, false, { text, kind: "closed" }],
    ["a reason that is not text is no reason", { sandboxed: true, text, unavailable: true }, false, { text, kind: "closed" }],
    ["members it does not know are left out", { sandboxed: true, text, extra: 1 }, false, { text, kind: "closed" }],
    ["sandboxed not a boolean", { sandboxed: "true", text }, false, null],
    ["sandboxed missing", { text }, false, null],
    ["text missing", { sandboxed: true, unavailable: "No bwrap." }, false, null],
    ["text blank", { sandboxed: true, text: "  " }, false, null],
    ["text not text", { sandboxed: true, text: ["a"] }, false, null],
    ["null", null, false, null],
    ["a list", [true, text], false, null],
    ["a string", text, false, null],
    ["nothing", undefined, false, null],
  ];
  for (const [name, answer, network, expected] of cases) assert.deepEqual(readSandboxStatus(answer, network), expected, name);
});

test("the stored form of a conversation keeps the text of the state a command ran under, and it reads back", () => {
  const plain = { role: "user", content: "Run it", created_at: "x" };
  const ran = { name: "run_command", arguments: "{}", output: "", ok: true, sandbox: { text: "Sandboxed", kind: "closed" }, approval: "Always allowed" };
  const other = { name: "read_file", arguments: "{}", output: "a", ok: true };
  const allowed = { name: "list_dir", arguments: "{}", output: "b", ok: true, approval: "Allowed by your rule: list_dir in ." };
  const record = { role: "assistant", content: "", created_at: "y", tool_calls: [ran, other, allowed] };
  const conversation = { id: "c", title: "t", provider: "local", model: "m", updated_at: "z", messages: [plain, record] };
  const stored = storedConversation(conversation);
  // Why a call ran without asking is the page's alone: the stored record has no place for it.
  assert.deepEqual(stored, {
    ...conversation,
    messages: [plain, { ...record, tool_calls: [{ name: "run_command", arguments: "{}", output: "", ok: true, sandbox: "Sandboxed" }, other,
      { name: "list_dir", arguments: "{}", output: "b", ok: true }] }],
  });
  assert.equal(allowed.approval, "Allowed by your rule: list_dir in .");
  for (const [text, expected] of [
    ["Sandboxed: no network, writes only in the project", { text: "Sandboxed: no network, writes only in the project", kind: "closed" }],
    ["Sandboxed: network allowed, writes only in the project", { text: "Sandboxed: network allowed, writes only in the project", kind: "network" }],
    ["Not sandboxed: runs with your full access", { text: "Not sandboxed: runs with your full access", kind: "open" }],
    ["  ", null], [5, null], [{ text: "x" }, null], [undefined, null],
  ]) assert.deepEqual(readStoredSandbox(text), expected, String(text));
  // The page's own record keeps its state.
  assert.deepEqual(record.tool_calls[0].sandbox, { text: "Sandboxed", kind: "closed" });
  assert.equal(stored.messages[0], plain);
  assert.equal(storedConversation(CONVERSATION).messages.every((message, index) => message === CONVERSATION.messages[index]), true);
});
