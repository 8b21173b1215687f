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

// The answer of one request; its thinking is kept only when it says something.
export function answerMessage(text, thinking) {
  const message = { role: "assistant", content: text.trim(), created_at: nowStamp() };
  if (!isBlank(thinking)) message.thinking = thinking.trim();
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

// The arguments text of a call as the value `run_tool` takes: blank is an empty object; text that
// does not parse gives null.
export function parseToolArguments(text) {
  if (isBlank(text)) return { value: {} };
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

export function deniedResult(call) {
  return { name: call.name, arguments: call.arguments, output: DENIED_OUTPUT, ok: false };
}

export function invalidArgumentsResult(call) {
  return { name: call.name, arguments: call.arguments, output: INVALID_ARGUMENTS_OUTPUT, ok: false };
}
