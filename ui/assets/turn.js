// The records one turn makes: the chat request built from the settings and a conversation, the
// messages the page stores, and the results of tool calls. Pure functions, no page state.

import { defaultSystemPrompt } from "./presets.js";
import { nowStamp } from "./state.js";

export const LOCAL_BASE_URL = "http://127.0.0.1:8973/v1";
export const TOOL_OUTPUT_LIMIT = 8000;

export const DENIED_OUTPUT = "The user denied this tool call.";
export const INVALID_ARGUMENTS_OUTPUT = "The arguments were not valid JSON, so the call was not run.";
const RESULTS_HEAD = "Tool results:";
const RESULTS_TAIL = "Continue from this. Do not repeat the call unless you need different arguments.";

const isBlank = (text) => !/\S/.test(text ?? "");

// `provider` is the catalogue entry of `settings.provider`, or null when the catalogue lacks it.
export function buildChatRequest(settings, provider, tools, conversation) {
  const offerTools = Boolean(settings.tools_enabled) && Boolean(provider?.supports_tools);
  return {
    provider: settings.provider,
    model: settings.model,
    // Tool results go back as the user speaking; thinking and tool calls stay on this side.
    messages: conversation.messages.map((message) => ({
      role: message.role === "tool" ? "user" : message.role,
      content: message.content,
    })),
    system: settings.system_prompt ? settings.system_prompt : defaultSystemPrompt(settings.provider),
    temperature: settings.temperature,
    max_tokens: settings.max_tokens,
    thinking: settings.thinking,
    tools: offerTools ? tools : [],
    base_url: settings.provider === "local" ? LOCAL_BASE_URL : null,
  };
}

export function userMessage(text) {
  return { role: "user", content: text.trim(), created_at: nowStamp() };
}

// The answer of one request; its thinking is kept only when it says something, and `truncated`
// (the token limit cut it) only when true.
export function answerMessage(text, thinking, truncated = false) {
  const message = { role: "assistant", content: text.trim(), created_at: nowStamp() };
  if (!isBlank(thinking)) message.thinking = thinking.trim();
  if (truncated) message.truncated = true;
  return message;
}

export function toolRecordMessage(results) {
  return { role: "assistant", content: "", created_at: nowStamp(), tool_calls: results };
}

export function toolResultsMessage(results) {
  return { role: "tool", content: toolResultsText(results), created_at: nowStamp() };
}

// The first `limit` code units of `text`, one fewer when the cut would split a surrogate pair: a
// lone surrogate is not valid Unicode, and the back end's strict JSON reader refuses the whole
// conversation that carries one.
export function cutUnits(text, limit) {
  if (text.length <= limit) return text;
  const unit = text.charCodeAt(limit - 1);
  return text.slice(0, unit >= 0xd800 && unit <= 0xdbff ? limit - 1 : limit);
}

export function toolResultsText(results) {
  const entries = results.map((result) =>
    `Tool \`${result.name}\` ${result.ok ? "returned" : "failed"}:\n\n${cutUnits(result.output, TOOL_OUTPUT_LIMIT)}`);
  return `${RESULTS_HEAD}\n\n${entries.join("\n\n")}\n\n${RESULTS_TAIL}`;
}

// The deepest nesting of arrays and objects an arguments text may have; the back end's reader
// refuses deeper values too.
export const MAX_ARGUMENT_DEPTH = 512;

// The arguments text of a call as the value `run_tool` takes: {value}, or {error} saying why the
// text is not valid JSON. Blank is an empty object. A member name given twice in one object, also
// when spelled differently with escapes, is refused: JSON.parse would keep only the last one, so
// the approval card could show one value while the tool ran with another.
export function readToolArguments(text) {
  const source = String(text ?? "");
  if (isBlank(source)) return { value: {} };
  try {
    return { value: new StrictJsonReader(source).document() };
  } catch (error) {
    if (error instanceof ArgumentsError) return { error: error.message };
    throw error;
  }
}

class ArgumentsError extends Error {}

const JSON_SPACE = /[ \t\n\r]*/y;
const PLAIN_STRING_RUN = /[^"\\\u0000-\u001f]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const HEX4 = /[0-9a-fA-F]{4}/y;
const SIMPLE_ESCAPES = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };

// A reader of exactly the JSON that JSON.parse accepts, giving the same values, that refuses
// duplicate member names and nesting deeper than MAX_ARGUMENT_DEPTH.
class StrictJsonReader {
  constructor(text) {
    this.text = text;
    this.at = 0;
  }

  document() {
    const value = this.value(0);
    this.space();
    if (this.at < this.text.length) this.fail("unexpected text after the value");
    return value;
  }

  fail(problem) {
    throw new ArgumentsError(`${problem} at position ${this.at}`);
  }

  space() {
    JSON_SPACE.lastIndex = this.at;
    JSON_SPACE.test(this.text);
    this.at = JSON_SPACE.lastIndex;
  }

  match(pattern) {
    pattern.lastIndex = this.at;
    const found = pattern.exec(this.text);
    if (!found || found[0] === "") return null;
    this.at = pattern.lastIndex;
    return found[0];
  }

  // `depth` counts the arrays and objects around the value.
  value(depth) {
    this.space();
    if (this.at >= this.text.length) this.fail("unexpected end of text");
    const char = this.text[this.at];
    if (char === "{" || char === "[") {
      if (depth + 1 > MAX_ARGUMENT_DEPTH) this.fail(`nested deeper than ${MAX_ARGUMENT_DEPTH} levels`);
      return char === "{" ? this.object(depth + 1) : this.array(depth + 1);
    }
    if (char === '"') return this.string();
    for (const [word, literal] of [["true", true], ["false", false], ["null", null]]) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return literal;
      }
    }
    const number = this.match(NUMBER);
    if (number !== null) return Number(number);
    return this.fail(`unexpected ${describeChar(char)}`);
  }

  expect(char) {
    if (this.text[this.at] !== char) {
      this.fail(this.at >= this.text.length ? `unexpected end of text, expected “${char}”` : `expected “${char}”`);
    }
    this.at += 1;
  }

  object(depth) {
    this.at += 1;
    const object = {};
    const names = new Set();
    this.space();
    if (this.text[this.at] === "}") {
      this.at += 1;
      return object;
    }
    for (;;) {
      this.space();
      const start = this.at;
      if (this.text[this.at] !== '"') this.fail("expected a member name");
      const name = this.string();
      if (names.has(name)) {
        this.at = start;
        this.fail(`duplicate member name “${name}”`);
      }
      names.add(name);
      this.space();
      this.expect(":");
      // A plain assignment of "__proto__" would set the prototype instead of making a member.
      Object.defineProperty(object, name, { value: this.value(depth), writable: true, enumerable: true, configurable: true });
      this.space();
      if (this.text[this.at] === ",") {
        this.at += 1;
        continue;
      }
      this.expect("}");
      return object;
    }
  }

  array(depth) {
    this.at += 1;
    const array = [];
    this.space();
    if (this.text[this.at] === "]") {
      this.at += 1;
      return array;
    }
    for (;;) {
      array.push(this.value(depth));
      this.space();
      if (this.text[this.at] === ",") {
        this.at += 1;
        continue;
      }
      this.expect("]");
      return array;
    }
  }

  string() {
    this.at += 1;
    let result = "";
    for (;;) {
      const run = this.match(PLAIN_STRING_RUN);
      if (run !== null) result += run;
      if (this.at >= this.text.length) this.fail("unexpected end of text inside a string");
      const char = this.text[this.at];
      if (char === '"') {
        this.at += 1;
        return result;
      }
      if (char !== "\\") this.fail(`unexpected ${describeChar(char)} inside a string`);
      const escape = this.text[this.at + 1];
      if (escape === "u") {
        this.at += 2;
        const hex = this.match(HEX4);
        if (hex === null) this.fail("expected four hexadecimal digits");
        result += String.fromCharCode(parseInt(hex, 16));
      } else if (Object.hasOwn(SIMPLE_ESCAPES, escape ?? "")) {
        result += SIMPLE_ESCAPES[escape];
        this.at += 2;
      } else {
        this.fail("invalid escape");
      }
    }
  }
}

function describeChar(char) {
  const code = char.codePointAt(0);
  return code > 0x20 && code < 0x7f ? `character “${char}”` : `character U+${code.toString(16).toUpperCase().padStart(4, "0")}`;
}

export function deniedResult(call) {
  return { name: call.name, arguments: call.arguments, output: DENIED_OUTPUT, ok: false };
}

export function invalidArgumentsResult(call) {
  return { name: call.name, arguments: call.arguments, output: INVALID_ARGUMENTS_OUTPUT, ok: false };
}

// What `sandbox_status` answered for a call run with or without the network, as the page draws it:
// {text, kind, unavailable?}, kind being "closed" (sandboxed, no network), "network" (sandboxed,
// network allowed) or "open" (no sandbox). Null for an answer without the members the page needs,
// so that a back end that cannot say draws no state rather than a wrong one.
export function readSandboxStatus(answer, network) {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  if (typeof answer.sandboxed !== "boolean" || typeof answer.text !== "string" || isBlank(answer.text)) return null;
  const state = { text: answer.text, kind: !answer.sandboxed ? "open" : network ? "network" : "closed" };
  if (typeof answer.unavailable === "string" && !isBlank(answer.unavailable)) state.unavailable = answer.unavailable;
  return state;
}

// The conversation as the back end stores it. A tool call's `sandbox` (the state it ran under) is
// stored as its text alone: the kind follows from the text when it is read back. Its `approval`
// (why it ran without asking) is the page's alone. Messages without either are shared, not
// copied, so that saving a long conversation stays cheap.
export function storedConversation(conversation) {
  const messages = conversation.messages.map((message) => {
    if (!message.tool_calls?.some((call) => Object.hasOwn(call, "sandbox") || Object.hasOwn(call, "approval"))) return message;
    return {
      ...message,
      tool_calls: message.tool_calls.map(({ sandbox, approval: _, ...call }) =>
        typeof sandbox?.text === "string" ? { ...call, sandbox: sandbox.text } : call),
    };
  });
  return { ...conversation, messages };
}

// A stored state line back in the page's form; anything but a non-blank text is no state.
export function readStoredSandbox(stored) {
  if (typeof stored !== "string" || isBlank(stored)) return null;
  const kind = stored.startsWith("Not sandboxed") ? "open" : stored.includes("network allowed") ? "network" : "closed";
  return { text: stored, kind };
}
