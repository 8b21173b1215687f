// The page's one state record and the records the page makes itself.

import { NEW_CONVERSATION_TITLE } from "./format.js";

export function createPageState() {
  return {
    settings: null,
    providers: [],
    tools: [],
    conversations: [],
    conversation: null,
    streaming: false,
    streamId: null,
    pending: null,
    queuedTools: [],
    error: null,
    // The conversation the running turn belongs to, or null: its answer, tool records and results
    // go there, whichever conversation is on screen.
    turnConversation: null,
    // The sandbox states of commands run this session and why calls ran without asking (see the
    // controller's recallCommandStates).
    commandStates: new Map(),
    // The id of the conversation whose latest turn read web content, until the user's next
    // message: that turn's changes and commands ask again.
    tainted: null,
  };
}

// UTC, ISO 8601 extended form with milliseconds and "Z".
export function nowStamp() {
  return new Date().toISOString();
}

// A random version-4 UUID in lower-case hyphenated text. Built from getRandomValues, which the
// page has even where it is not counted as a secure context (randomUUID needs one).
export function newUuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newConversation(settings) {
  return {
    id: newUuid(),
    title: NEW_CONVERSATION_TITLE,
    provider: settings?.provider ?? "",
    model: settings?.model ?? "",
    updated_at: nowStamp(),
    messages: [],
  };
}

// A failure as the page shows it: the back end's message, or the value as text.
export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}
