import { test } from "node:test";
import assert from "node:assert/strict";

import { PROMPT_PRESETS } from "../../../ui/assets/presets.js";
import { answerMessage, buildChatRequest, cutUnits, parseToolArguments, toolRecordMessage, toolResultsMessage,
  toolResultsText, userMessage } from "../../../ui/assets/turn.js";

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
  for (const [name, text, expected] of cases) assert.deepEqual(parseToolArguments(text), expected, name);
});
