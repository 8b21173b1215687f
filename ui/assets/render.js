// Drawing of the sidebar list and the message stream from the page state.
//
// Every redraw leaves the DOM exactly as a rebuild from scratch would, but reaches it cheaply, so
// that a streamed piece costs the same in a long conversation as in an empty one: a stored
// message is drawn once and its element reused while the record is unchanged, the answer being
// streamed is patched from its first changed block on, redraws asked for while streaming are
// coalesced to one per animation frame, and only children that differ are moved or replaced.

import { renderMarkdown } from "./markdown.js";
import { NEW_CONVERSATION_TITLE } from "./format.js";

const AUTO_SCROLL_DISTANCE = 160;
const COMPOSER_MAX_HEIGHT = 220;
const APPROVAL_ARGUMENTS_LIMIT = 600;

const byId = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

const isBlank = (text) => !/\S/.test(text ?? "");

// ---------------------------------------------------------------------------------------------
// Markdown of stored messages, computed once per distinct text.

const MARKDOWN_CACHE_LIMIT = 2000;
const markdownCache = new Map();

function cachedMarkdown(text) {
  let html = markdownCache.get(text);
  if (html === undefined) {
    html = renderMarkdown(text);
    if (markdownCache.size >= MARKDOWN_CACHE_LIMIT) markdownCache.delete(markdownCache.keys().next().value);
    markdownCache.set(text, html);
  }
  return html;
}

// ---------------------------------------------------------------------------------------------
// One stored message and one executed tool call.

function thinkingSection(text, open) {
  const section = element("details", "thinking");
  section.open = open;
  section.append(element("summary", null, "Thinking"), element("div", "thinking__body", text));
  return section;
}

export function renderToolCard(call) {
  const card = element("div", "tool");
  const head = element("div", "tool__head");
  const badge = call.ok ? element("span", "badge badge--ok", "ok") : element("span", "badge badge--err", "failed");
  head.append(element("span", "tool__name", call.name), badge);
  card.append(head, element("pre", "tool__args", call.arguments), element("pre", "tool__out", call.output));
  return card;
}

export function renderMessage(message) {
  const isUser = message.role === "user";
  const block = element("div", `msg ${isUser ? "msg--user" : "msg--assistant"}`);
  block.append(element("div", "msg__who", isUser ? "You" : "Tirro"));
  if (message.thinking) block.append(thinkingSection(message.thinking, false));
  if (!isBlank(message.content)) {
    const body = element("div", "msg__body");
    if (isUser) body.textContent = message.content;
    else body.innerHTML = cachedMarkdown(message.content);
    block.append(body);
  }
  for (const call of message.tool_calls ?? []) block.append(renderToolCard(call));
  return block;
}

// The approval card of a tool call that waits for the user's decision. Its buttons carry
// `data-decision` ("once", "always" or "deny"); the caller wires them.
export function renderApprovalCard(call) {
  const card = element("div", "tool tool--approval");
  const head = element("div", "tool__head");
  head.append(element("span", "tool__name", call.name));
  const actions = element("div", "tool__actions");
  for (const [decision, label] of [["once", "Allow once"], ["always", "Always allow"], ["deny", "Deny"]]) {
    const button = element("button", "ghost-btn", label);
    button.type = "button";
    button.dataset.decision = decision;
    actions.append(button);
  }
  card.append(head, element("pre", "tool__args", String(call.arguments).slice(0, APPROVAL_ARGUMENTS_LIMIT)), actions);
  return card;
}

// ---------------------------------------------------------------------------------------------
// Sidebar list.

export function renderConversationList(state) {
  const list = byId("conv-list");
  const currentId = state.conversation?.id;
  const rows = (state.conversations ?? []).map((conversation) => {
    const row = element("div", conversation.id === currentId ? "conv-row is-active" : "conv-row");
    row.dataset.id = conversation.id;
    const open = element("button", "conv", conversation.title);
    open.type = "button";
    open.title = conversation.title;
    const remove = element("button", "conv__delete", "×");
    remove.type = "button";
    remove.title = `Delete “${conversation.title}”`;
    remove.setAttribute("aria-label", `Delete conversation: ${conversation.title}`);
    row.append(open, remove);
    return row;
  });
  list.replaceChildren(...rows);
}

// ---------------------------------------------------------------------------------------------
// Stream.

// Elements of stored messages, reused while the record still holds what was drawn.
const messageViews = new WeakMap();

function sameToolCalls(drawn, calls) {
  if (drawn.length !== calls.length) return false;
  return drawn.every((entry, index) => {
    const call = calls[index];
    return entry.call === call && entry.name === call.name && entry.arguments === call.arguments &&
      entry.output === call.output && entry.ok === call.ok;
  });
}

function messageNode(message) {
  const calls = message.tool_calls ?? [];
  const view = messageViews.get(message);
  if (view && view.role === message.role && view.content === message.content && view.thinking === message.thinking &&
      view.callsList === message.tool_calls && sameToolCalls(view.calls, calls)) {
    return view.node;
  }
  const node = renderMessage(message);
  messageViews.set(message, {
    node,
    role: message.role,
    content: message.content,
    thinking: message.thinking,
    callsList: message.tool_calls,
    calls: calls.map((call) => ({ call, name: call.name, arguments: call.arguments, output: call.output, ok: call.ok })),
  });
  return node;
}

const isDrawn = (message) =>
  message.role !== "tool" && !(message.role === "assistant" && isBlank(message.content) && !message.tool_calls?.length);

// An inert document to parse answer markup in: nothing parsed there loads or runs.
let scratchDocument = null;

function parseMarkup(html) {
  scratchDocument ??= document.implementation.createHTMLDocument("");
  const holder = scratchDocument.createElement("div");
  holder.innerHTML = html;
  return holder;
}

// Makes `body`'s children equal to those of parsing `html` whole, keeping the unchanged ones.
function patchMarkup(body, html) {
  const fresh = parseMarkup(html);
  let kept = body.firstChild;
  let incoming = fresh.firstChild;
  while (kept && incoming && kept.isEqualNode(incoming)) {
    kept = kept.nextSibling;
    incoming = incoming.nextSibling;
  }
  while (kept) {
    const next = kept.nextSibling;
    kept.remove();
    kept = next;
  }
  while (incoming) {
    const next = incoming.nextSibling;
    body.appendChild(document.adoptNode(incoming));
    incoming = next;
  }
}

let pendingView = null;

function pendingNode(pending) {
  if (!pendingView || pendingView.source !== pending) {
    const node = element("div", "msg msg--assistant");
    const body = element("div", "msg__body cursor");
    node.append(element("div", "msg__who", "Tirro"), body);
    pendingView = { source: pending, node, body, thinking: null, text: "" };
  }
  const view = pendingView;
  const thinking = pending.thinking ?? "";
  if (thinking && !view.thinking) {
    view.thinking = thinkingSection(thinking, true);
    view.body.before(view.thinking);
  } else if (!thinking && view.thinking) {
    view.thinking.remove();
    view.thinking = null;
  } else if (view.thinking) {
    setText(view.thinking.lastChild, thinking);
  }
  const text = pending.text ?? "";
  if (text !== view.text) {
    patchMarkup(view.body, renderMarkdown(text));
    view.text = text;
  }
  return view.node;
}

let noticeView = null;

function noticeNode(text) {
  if (!noticeView || noticeView.text !== text) {
    const node = element("div", "msg msg--assistant");
    node.append(element("div", "msg__who", "Error"), element("div", "err", text));
    noticeView = { text, node };
  }
  return noticeView.node;
}

// Puts exactly `wanted` into `parent`, in order, touching only children that are out of place.
function placeChildren(parent, wanted) {
  let cursor = parent.firstChild;
  for (const node of wanted) {
    if (cursor === node) {
      cursor = cursor.nextSibling;
      continue;
    }
    parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

let frameRequest = 0;
let frameState = null;

export function renderStream(state) {
  cancelStreamFrame();
  const stream = byId("stream");
  // Whether the reader follows the bottom is decided by where they were before this redraw:
  // one redraw may bring many pieces at once, and a reader who was following stays with it.
  const distanceBefore = distanceFromBottom(stream);
  const messages = state.conversation?.messages ?? [];
  const wanted = [];
  const placed = new Set();
  for (const message of messages) {
    if (!isDrawn(message)) continue;
    // The same record listed twice needs a second element.
    let node = messageNode(message);
    if (placed.has(node)) node = renderMessage(message);
    placed.add(node);
    wanted.push(node);
  }
  // The answer being streamed belongs to the conversation its turn runs in; another one shown
  // meanwhile does not show it.
  const pending = state.turnConversation && state.turnConversation !== state.conversation ? null : state.pending;
  if (pending) wanted.push(pendingNode(pending));
  else pendingView = null;
  if (state.error) wanted.push(noticeNode(state.error));
  placeChildren(stream, wanted);

  const empty = byId("empty");
  const hideEmpty = messages.length > 0 || Boolean(pending) || Boolean(state.error);
  if (empty.hidden !== hideEmpty) empty.hidden = hideEmpty;
  setText(byId("conv-title"), state.conversation ? state.conversation.title : NEW_CONVERSATION_TITLE);
  setText(byId("model-chip"), state.settings?.model ?? "—");
  followBottom(stream, distanceBefore);
}

// Asks for a redraw at the next animation frame; several asks before it make one redraw.
export function requestStreamRender(state) {
  frameState = state;
  if (!frameRequest) frameRequest = requestAnimationFrame(() => {
    frameRequest = 0;
    renderStream(frameState);
  });
}

// Runs an asked-for redraw now, so that what follows acts on the drawing the state describes.
export function flushStreamRender() {
  if (frameRequest) renderStream(frameState);
}

function cancelStreamFrame() {
  if (frameRequest) cancelAnimationFrame(frameRequest);
  frameRequest = 0;
}

// Adds an element after whatever the stream shows; the next redraw removes it again.
export function appendToStream(node) {
  flushStreamRender();
  byId("stream").append(node);
}

// ---------------------------------------------------------------------------------------------
// Scrolling, the composer and the banner.

function distanceFromBottom(stream) {
  return stream.scrollHeight - stream.scrollTop - stream.clientHeight;
}

// Following streamed text jumps rather than glides: a smooth scroll restarted at every frame
// would lag behind fast text and drop the reader out of the band that keeps following.
function followBottom(stream, distance) {
  if (distance < AUTO_SCROLL_DISTANCE) stream.scrollTo({ top: stream.scrollHeight, behavior: "instant" });
}

// Scrolls to the bottom unless the reader has scrolled up; a forced scroll moves smoothly, as
// the style sheet asks.
export function scrollToBottom(force = false) {
  const stream = byId("stream");
  if (force) stream.scrollTop = stream.scrollHeight;
  else followBottom(stream, distanceFromBottom(stream));
}

// The end must stay put for this many frames in a row before settling stops, and settling gives up
// after the limit, so a stream that never holds still is not chased for ever.
const SETTLE_FRAMES = 12;
const SETTLE_LIMIT = 300;
// What a reader does to scroll: any of these on the stream ends settling.
const READER_SCROLL_EVENTS = ["wheel", "touchmove", "pointerdown", "keydown"];
let settling = 0;
let readerWatched = false;

// Shows the end of the stream at once, for a conversation just opened. Messages out of view are
// laid out at an estimated size until they come into view, so the end moves as the last ones get
// their real size; the jump is repeated until the end holds, unless the reader scrolls meanwhile.
// Layout alone also moves the position up, when the last messages turn out shorter than their
// estimate, so only input, or a move up while the height stayed the same, counts as the reader.
export function jumpToBottom() {
  const stream = byId("stream");
  if (!readerWatched) {
    readerWatched = true;
    for (const type of READER_SCROLL_EVENTS) stream.addEventListener(type, () => { settling += 1; }, { passive: true });
  }
  const run = ++settling;
  let frames = 0;
  let held = 0;
  let placed = null;
  const settle = () => {
    if (run !== settling) return;
    if (placed !== null && stream.scrollTop < placed.top - 1 && stream.scrollHeight === placed.height) return;
    if (distanceFromBottom(stream) >= 1) {
      stream.scrollTo({ top: stream.scrollHeight, behavior: "instant" });
      held = 0;
    } else {
      held += 1;
    }
    placed = { top: stream.scrollTop, height: stream.scrollHeight };
    frames += 1;
    if (held < SETTLE_FRAMES && frames < SETTLE_LIMIT) requestAnimationFrame(settle);
  };
  settle();
}

export function growComposer(input) {
  input.style.height = "auto";
  const borders = input.offsetHeight - input.clientHeight;
  input.style.height = `${Math.min(input.scrollHeight + borders, COMPOSER_MAX_HEIGHT)}px`;
}

// `action`, if given, is {label, run}: a button at the end of the banner. Returns the banner.
export function showBanner(text, action = null) {
  const banner = element("div", "banner");
  banner.append(element("span", "banner__text", text));
  if (action) {
    const button = element("button", "ghost-btn banner__action", action.label);
    button.type = "button";
    button.addEventListener("click", action.run);
    banner.append(button);
  }
  document.body.prepend(banner);
  return banner;
}
