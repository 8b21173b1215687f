// The page's logic: its one state record, start-up, and what streamed chat events do to it.

import { createBridge } from "./bridge.js";
import { growComposer, renderConversationList, renderStream, requestStreamRender, scrollToBottom,
  showBanner } from "./render.js";
import { createPageState, errorText, newConversation } from "./state.js";

// The source-tree file that grants the window its commands, named when the back end is unreachable.
export const PERMISSIONS_FILE = "permissions/main.json";

export const pageState = createPageState();
let bridge = null;

const byId = (id) => document.getElementById(id);

export const redrawStream = () => renderStream(pageState);
export const redrawList = () => renderConversationList(pageState);

function wireControls() {
  const input = byId("input");
  input.addEventListener("input", () => growComposer(input));
  byId("toggle-sidebar").addEventListener("click", () => byId("sidebar").classList.toggle("is-hidden"));
  for (const hint of document.querySelectorAll(".hint")) {
    hint.addEventListener("click", () => {
      input.value = hint.dataset.prompt;
      growComposer(input);
      input.focus();
    });
  }
}

async function loadEverything(halvern) {
  pageState.settings = await bridge.getSettings();
  pageState.providers = await bridge.listProviders();
  pageState.conversations = await bridge.listConversations();
  pageState.conversation = pageState.conversations[0] ?? newConversation(pageState.settings);
  byId("thinking-toggle").checked = Boolean(pageState.settings.thinking);
  byId("tools-toggle").checked = Boolean(pageState.settings.tools_enabled);
  subscribeEvents(halvern);
}

export function subscribeEvents(halvern) {
  halvern.listen("chat:event", (event) => acceptChatEvent(event.payload));
  halvern.listen("local:progress", (event) => showDownloadProgress(event.payload));
}

// Runs once when the document has loaded; tells the window shell whether it succeeded.
export async function startUp() {
  const halvern = window.halvern;
  let failure = null;
  try {
    wireControls();
    bridge = createBridge(halvern);
    await loadEverything(halvern);
  } catch (error) {
    failure = `Halvern could not reach its own backend: ${errorText(error)}. If this is a development build, check ${PERMISSIONS_FILE}.`;
    showBanner(failure);
  }
  try {
    redrawList();
    redrawStream();
  } catch (error) {
    failure ??= `the page could not draw itself: ${errorText(error)}`;
  }
  halvern?.ready(failure === null, failure);
}

// Only the events of the stream the page is following count; every other one is dropped.
export function acceptChatEvent(payload) {
  if (pageState.streamId === null || payload?.stream_id !== pageState.streamId) return;
  const { stream_id: _, ...event } = payload;
  handleChatEvent(event);
}

export function handleChatEvent(event) {
  pageState.pending ??= { text: "", thinking: "" };
  switch (event.type) {
    case "delta":
      pageState.pending.text += event.text;
      break;
    case "thinking":
      pageState.pending.thinking += event.text;
      break;
    case "tool_call":
      pageState.queuedTools.push({ id: event.id, name: event.name, arguments: event.arguments });
      break;
    case "error":
      finishTurn(event.message);
      return;
    default:
      break;
  }
  // Pieces arrive far faster than frames; one redraw per frame shows them all.
  requestStreamRender(pageState);
}

export function finishTurn(notice = null) {
  pageState.streaming = false;
  pageState.streamId = null;
  pageState.pending = null;
  pageState.error = notice ?? null;
  byId("send").disabled = false;
  byId("stop-btn").hidden = true;
  redrawStream();
  scrollToBottom(true);
}

// The download's progress track appears with the first event and stays for the page's life.
export function showDownloadProgress(progress) {
  const track = byId("local-progress");
  track.hidden = false;
  const { written, total } = progress ?? {};
  if (typeof total === "number" && total !== 0 && typeof written === "number") {
    track.firstElementChild.style.width = `${Math.min((written / total) * 100, 100).toFixed(1)}%`;
  }
}
