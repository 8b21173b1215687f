// Drawing of the sidebar list and the message stream from the page state.
//
// Every redraw leaves the DOM exactly as a rebuild from scratch would, but reaches it cheaply, so
// that a streamed piece costs the same in a long conversation as in an empty one: a stored
// message is drawn once and its element reused while the record is unchanged, the answer being
// streamed is patched from its first changed block on, redraws asked for while streaming are
// coalesced to one per animation frame, and only children that differ are moved or replaced.

import { renderMarkdown } from "./markdown.js";
import { NEW_CONVERSATION_TITLE, formatBytes } from "./format.js";
import { callGrains } from "./grants.js";
import { readToolArguments } from "./turn.js";

const AUTO_SCROLL_DISTANCE = 160;
const COMPOSER_MAX_HEIGHT = 220;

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

// `call.sandbox`, when the page knows it, is the state the command ran under, as
// `readSandboxStatus` gives it; `call.approval` why it ran without asking. A stored call has
// neither.
export function renderToolCard(call) {
  const card = element("div", "tool");
  const head = element("div", "tool__head");
  const badge = call.ok ? element("span", "badge badge--ok", "ok") : element("span", "badge badge--err", "failed");
  head.append(appendVisible(element("span", "tool__name"), String(call.name)), badge);
  card.append(head);
  if (typeof call.sandbox?.text === "string") card.append(sandboxLine(call.sandbox));
  if (typeof call.approval === "string" && !isBlank(call.approval)) card.append(reasonLine(call.approval, "ran"));
  const args = appendVisible(element("pre", "tool__args"), String(call.arguments), { multiline: true });
  card.append(args, element("pre", "tool__out", call.output));
  return card;
}

const SANDBOX_KINDS = ["closed", "network", "open"];

function sandboxLine(state) {
  const kind = SANDBOX_KINDS.includes(state.kind) ? state.kind : "closed";
  return element("div", `tool__sandbox tool__sandbox--${kind}`, state.text);
}

// The back end's reason for a decision. `kind` is "ran" (it ran without asking) or "ask" (why the
// card asks).
function reasonLine(text, kind) {
  return appendQuoted(element("div", `tool__reason tool__reason--${kind}`), text);
}

// Appends a text of the back end's, such as a rule's description, with its `quoted` commands set
// as code and hidden characters drawn as escapes; returns `node`.
export function appendQuoted(node, text) {
  const pieces = String(text).split("`");
  // An odd backtick quotes nothing: the text is shown as it is.
  if (pieces.length % 2 === 0) return appendVisible(node, text);
  pieces.forEach((piece, index) => {
    if (index % 2 === 0) appendVisible(node, piece);
    else node.append(appendVisible(element("code", null), piece));
  });
  return node;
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
  if (message.truncated === true) block.append(element("div", "msg__cut", CUT_NOTICE));
  return block;
}

export const CUT_NOTICE = "The answer was cut off at the token limit. Raise Max tokens in Settings for longer answers.";

// ---------------------------------------------------------------------------------------------
// Text that shows every character.

// Characters that draw nothing, move the text around them or look like something else: controls,
// format characters (bidirectional overrides, isolates and marks, zero-width characters, tags),
// every space other than the plain one, line and paragraph separators, lone surrogates, private
// use and unassigned code points, and the rest of what Unicode lets renderers ignore.
const HIDDEN_CHARACTER = /(?! )[\p{Cc}\p{Cf}\p{Z}\p{Cs}\p{Co}\p{Cn}\p{Default_Ignorable_Code_Point}]/gu;

export function escapeName(codePoint) {
  return `\\u{${codePoint.toString(16).padStart(4, "0")}}`;
}

// The text as pieces to draw: {text} drawn as it is and {escape} for a hidden character, drawn as
// its code point (\u{202e}). `multiline` keeps line feeds and tabs, where they mean what they show.
// `quoted` puts a backslash before the value's own backslashes and double quotes, so that between
// its quotes a value's text never passes for an escape or for its end.
export function visibleSegments(text, { multiline = false, quoted = false } = {}) {
  const source = String(text);
  const segments = [];
  const plain = (piece) => {
    if (!piece) return;
    const shown = quoted ? piece.replace(/["\\]/g, "\\$&") : piece;
    const last = segments.at(-1);
    if (last && "text" in last) last.text += shown;
    else segments.push({ text: shown });
  };
  let from = 0;
  for (const found of source.matchAll(HIDDEN_CHARACTER)) {
    const char = found[0];
    if (multiline && (char === "\n" || char === "\t")) continue;
    plain(source.slice(from, found.index));
    segments.push({ escape: escapeName(char.codePointAt(0)) });
    from = found.index + char.length;
  }
  plain(source.slice(from));
  return segments;
}

// Appends the text to `node` with its hidden characters drawn as marked escapes; returns `node`.
function appendVisible(node, text, options) {
  for (const segment of visibleSegments(text, options)) {
    if ("text" in segment) {
      node.append(segment.text);
    } else {
      const mark = element("span", "tool__esc", segment.escape);
      mark.title = `U+${segment.escape.slice(3, -1).toUpperCase()}, a character that would not show`;
      node.append(mark);
    }
  }
  return node;
}

// Where to cut a text shown in part: after `lines` lines or `units` code units, whichever comes
// first, never inside a surrogate pair. The text's length when nothing needs cutting.
export function clipPoint(text, { lines = Infinity, units = Infinity } = {}) {
  let cut = Math.min(text.length, units);
  let newline = -1;
  for (let line = 0; line < lines; line += 1) {
    newline = text.indexOf("\n", newline + 1);
    if (newline < 0 || newline >= cut) return adjustCut(text, cut);
  }
  return adjustCut(text, Math.min(cut, newline + 1));
}

function adjustCut(text, cut) {
  if (cut >= text.length) return text.length;
  const unit = text.charCodeAt(cut - 1);
  return unit >= 0xd800 && unit <= 0xdbff ? cut - 1 : cut;
}

const count = (n, one, many) => `${n.toLocaleString("en")} ${n === 1 ? one : many}`;

function showAllButton(label, reveal) {
  const button = element("button", "ghost-btn tool__more", `Show all (${label})`);
  button.type = "button";
  button.addEventListener("click", () => {
    reveal();
    button.remove();
  });
  return button;
}

// A text value, whole or cut with a "Show all" button after it. Options as for `visibleSegments`,
// with the limits of `clipPoint`.
function textValue(tag, className, text, { quoted = false, multiline = false, lines, units = 2000 } = {}) {
  const node = element(tag, className);
  const draw = (part, cut) => {
    node.replaceChildren();
    if (quoted) node.append('"');
    appendVisible(node, part, { quoted, multiline });
    if (cut) node.append(element("span", "tool__cut", "…"));
    else if (quoted) node.append('"');
  };
  const cut = clipPoint(text, { lines, units });
  if (cut >= text.length) {
    draw(text, false);
    return node;
  }
  draw(text.slice(0, cut), true);
  const rest = text.slice(cut);
  const restLines = (rest.match(/\n/g) ?? []).length;
  const label = multiline && restLines > 0 ? `${count(restLines + (rest.endsWith("\n") ? 0 : 1), "more line", "more lines")}`
    : count(rest.length, "more character", "more characters");
  node.append(showAllButton(label, () => draw(text, false)));
  return node;
}

// ---------------------------------------------------------------------------------------------
// The approval card: what the call will do, read from the value the tool will receive.

const RUN_COMMAND_ARGS_SHOWN = 20;
const CONTENT_LINES_SHOWN = 12;
const PRETTY_LINES_SHOWN = 40;
const MIN_TIMEOUT_MS = 1000;
const MAX_TIMEOUT_MS = 300000;
const DEFAULT_TIMEOUT_MS = 30000;

// The members each tool reads; any other member is ignored by the tool.
const TOOL_MEMBERS = {
  read_file: ["path"],
  write_file: ["path", "content"],
  list_dir: ["path"],
  search_project: ["pattern", "glob"],
  run_command: ["program", "args", "timeout_ms"],
  web_fetch: ["url"],
  web_search: ["query"],
};

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function field(label, ...values) {
  const row = element("div", "tool__field");
  row.append(element("span", "tool__label", label), ...values);
  return row;
}

const note = (text) => appendVisible(element("div", "tool__note"), text);

// A string member as the back end reads it: only a JSON string counts.
function stringMember(members, name) {
  return Object.hasOwn(members, name) && typeof members[name] === "string" ? members[name] : undefined;
}

function requiredString(rows, members, name, label = name, options = {}) {
  const value = stringMember(members, name);
  if (value === undefined) {
    rows.push(note(`Missing ${name} (it must be text), so the call will fail without running.`));
    return undefined;
  }
  rows.push(field(label, textValue("span", "tool__value", value, { quoted: true, ...options })));
  return value;
}

function prettyValue(value) {
  return textValue("div", "tool__content", JSON.stringify(value, null, 2) ?? String(value),
    { multiline: true, lines: PRETTY_LINES_SHOWN });
}

// The time limit `run_command` uses: a whole number of milliseconds from 0 up, kept within the
// allowed range; anything else is the default.
function timeLimit(given) {
  const usable = typeof given === "number" && Number.isInteger(given) && given >= 0 && given < 2 ** 64;
  if (!usable) return { ms: DEFAULT_TIMEOUT_MS, why: "the default: the value given is not a whole number of milliseconds" };
  const ms = Math.min(Math.max(given, MIN_TIMEOUT_MS), MAX_TIMEOUT_MS);
  return { ms, why: ms === given ? null : `${count(given, "ms", "ms")} asked; the limit is 1 s to 300 s` };
}

function describeRunCommand(rows, members) {
  requiredString(rows, members, "program");
  const given = Object.hasOwn(members, "args") ? members.args : undefined;
  const args = Array.isArray(given) ? given.filter((item) => typeof item === "string") : [];
  if (args.length === 0) {
    rows.push(field("args", element("span", "tool__none", "none")));
  } else {
    const argRow = (arg, index) => field(index === 0 ? "args" : "", textValue("span", "tool__value", arg, { quoted: true }));
    const shown = args.slice(0, RUN_COMMAND_ARGS_SHOWN).map(argRow);
    rows.push(...shown);
    if (args.length > RUN_COMMAND_ARGS_SHOWN) {
      const holder = field("");
      holder.append(showAllButton(count(args.length - RUN_COMMAND_ARGS_SHOWN, "more argument", "more arguments"), () => {
        holder.before(...args.slice(RUN_COMMAND_ARGS_SHOWN).map((arg, index) => argRow(arg, index + RUN_COMMAND_ARGS_SHOWN)));
        holder.remove();
      }));
      rows.push(holder);
    }
  }
  if (given !== undefined && !Array.isArray(given)) rows.push(note("args is not a list, so the program gets no arguments."));
  const dropped = Array.isArray(given) ? given.length - args.length : 0;
  if (dropped > 0) rows.push(note(`${count(dropped, "element", "elements")} of args that ${dropped === 1 ? "is" : "are"} not text will be left out.`));
  if (Object.hasOwn(members, "timeout_ms")) {
    const limit = timeLimit(members.timeout_ms);
    const text = `${(limit.ms / 1000).toLocaleString("en")} s${limit.why ? ` (${limit.why})` : ""}`;
    rows.push(field("time limit", element("span", "tool__value", text)));
  }
}

function describeWriteFile(rows, members) {
  requiredString(rows, members, "path");
  const content = stringMember(members, "content");
  if (content === undefined) {
    rows.push(note("Missing content (it must be text), so the call will fail without running."));
    return;
  }
  const bytes = new TextEncoder().encode(content).length;
  const lines = content === "" ? 0 : content.split("\n").length - (content.endsWith("\n") ? 1 : 0);
  rows.push(field("content", element("span", "tool__value",
    `${formatBytes(bytes)}${bytes >= 1024 ? ` (${count(bytes, "byte", "bytes")})` : ""}, ${count(lines, "line", "lines")}`)));
  if (content !== "") rows.push(textValue("div", "tool__content", content, { multiline: true, lines: CONTENT_LINES_SHOWN }));
}

function describeKnownTool(name, rows, members) {
  switch (name) {
    case "run_command":
      return describeRunCommand(rows, members);
    case "read_file":
      return requiredString(rows, members, "path");
    case "write_file":
      return describeWriteFile(rows, members);
    case "list_dir":
      if (stringMember(members, "path") === undefined) {
        rows.push(field("path", element("span", "tool__value", '"."'), element("span", "tool__none", " (the project folder: no path given)")));
      } else {
        requiredString(rows, members, "path");
      }
      return undefined;
    case "search_project":
      requiredString(rows, members, "pattern");
      if (stringMember(members, "glob") !== undefined) requiredString(rows, members, "glob", "files ending in");
      else if (Object.hasOwn(members, "glob")) rows.push(note("glob is not text, so every file is searched."));
      return undefined;
    case "web_fetch":
      return requiredString(rows, members, "url", "url", { units: 8000 });
    case "web_search":
      return requiredString(rows, members, "query");
    default:
      return undefined;
  }
}

// The rows that say what a call with these parsed arguments will do.
function describeCall(name, value) {
  const rows = [];
  const known = Object.hasOwn(TOOL_MEMBERS, name);
  if (!known) {
    rows.push(note("There is no tool of this name, so the call will fail without running. Its arguments:"), prettyValue(value));
    return rows;
  }
  const members = isObject(value) ? value : {};
  if (!isObject(value)) rows.push(note("The arguments are not an object, so the tool gets none of them:"), prettyValue(value));
  describeKnownTool(name, rows, members);
  const ignored = Object.keys(members).filter((member) => !TOOL_MEMBERS[name].includes(member));
  if (ignored.length > 0) {
    const names = ignored.map((member) => `“${member}”`).join(", ");
    rows.push(field("ignored", textValue("span", "tool__value", names)));
  }
  return rows;
}

export const APPROVAL_DECISIONS = [["once", "Allow once"], ["deny", "Deny"]];
export const NETWORK_DECISION = ["network", "Allow network for this call"];
// The standing answers, for the grain chosen beside them.
export const GRANT_DECISIONS = [["always", "Always allow"], ["never", "Never allow"]];

// How much of one token a grain's name shows.
const GRAIN_TOKEN_UNITS = 40;

// A command's token as a grain names it: bare when it reads unambiguously, quoted otherwise, and
// cut short with an ellipsis inside its quotes.
function shownToken(token) {
  const cut = clipPoint(token, { units: GRAIN_TOKEN_UNITS });
  const part = token.slice(0, cut);
  const more = cut < token.length ? "…" : "";
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(token)) return `${part}${more}`;
  return `${JSON.stringify(part).slice(0, -1)}${more}"`;
}

// Text with its hidden characters written as their escapes, for places that draw text only.
const visibleText = (text) => visibleSegments(text).map((segment) => segment.text ?? segment.escape).join("");

// The name of one grain of `callGrains` in the card's choice, completing "Always allow …".
export function grainLabel(name, grain) {
  switch (grain.grain) {
    case "exact":
      return "this exact command";
    case "prefix":
      return visibleText(`${grain.argv.map(shownToken).join(" ")} …`);
    case "folder":
      return grain.folder === "." ? `${name} anywhere in this project` : visibleText(`${name} in ${grain.folder}`);
    case "host":
      return visibleText(`${name} of ${grain.host}`);
    default:
      return visibleText(`every ${name} call`);
  }
}

// The grains offered on each card, for the caller to read the chosen one.
const cardGrains = new WeakMap();

// The row that makes a standing answer: the grain to remember (a choice, or its name when there is
// only one) and the two answers.
function grantRow(name, { grains, initial }) {
  const row = element("div", "tool__grants");
  const pick = element("label", "tool__grain");
  pick.append(element("span", "tool__grain-label", "Remember for"));
  if (grains.length === 1) {
    pick.append(element("span", "tool__grain-only", grainLabel(name, grains[0])));
  } else {
    const select = element("select", "tool__grain-select");
    grains.forEach((grain, index) => {
      const option = element("option", null, grainLabel(name, grain));
      option.value = String(index);
      select.append(option);
    });
    select.value = String(initial);
    pick.append(select);
  }
  row.append(pick);
  for (const [decision, label] of GRANT_DECISIONS) {
    const button = element("button", `ghost-btn tool__grant tool__grant--${decision}`, label);
    button.type = "button";
    button.dataset.decision = decision;
    row.append(button);
  }
  return row;
}

// The grain of `callGrains` chosen on the card, or null for a card that offers none.
export function chosenGrain(card) {
  const grains = cardGrains.get(card);
  if (!grains?.length) return null;
  const select = card.querySelector(".tool__grain-select");
  return grains[select ? Number(select.value) : 0] ?? null;
}

// Takes the card's choices away while a decision is handled, or gives them back after one that
// failed.
export function setCardChoicesEnabled(card, enabled) {
  for (const control of card.querySelectorAll("button[data-decision], .tool__grain-select")) control.disabled = !enabled;
}

// Shows why the card's last choice could not be carried out, in place of an earlier reason; null
// takes it away.
export function showCardProblem(card, text) {
  card.querySelector(":scope > .tool__problem")?.remove();
  if (text === null) return;
  const problem = appendVisible(element("div", "tool__problem"), text);
  problem.setAttribute("role", "alert");
  card.append(problem);
}

// The approval card of a tool call that waits for the user's decision, drawn from `read`, the
// arguments as `readToolArguments` gives them, which are also what the tool is run with, for a
// command from `sandbox`, the state it would run under (see `showCommandState`), and with
// `reason`, the back end's word on why it asks. Its buttons carry `data-decision` ("once",
// "network", "deny", and "always" or "never" for the grain `chosenGrain` gives); the caller
// listens on the card.
export function renderApprovalCard(call, read = readToolArguments(call.arguments), sandbox = null, { reason = "" } = {}) {
  const card = element("div", "tool tool--approval");
  card.dir = "ltr";
  const head = element("div", "tool__head");
  head.append(appendVisible(element("span", "tool__name"), String(call.name)));
  let body;
  // Arguments that cannot be read run nothing whatever is chosen; a standing answer is not given
  // from a card that cannot show what it would cover.
  let offered = { grains: [], initial: -1 };
  if ("error" in read) {
    card.classList.add("tool--invalid");
    const warning = note(`These arguments are not valid JSON (${read.error}), so the call will not run. ` +
      "Allowing it only tells the model so.");
    warning.className = "tool__invalid";
    body = element("div", "tool__args tool__call");
    body.append(warning, textValue("div", "tool__content", String(call.arguments), { multiline: true, lines: PRETTY_LINES_SHOWN }));
  } else {
    body = element("div", "tool__args tool__call");
    body.append(...describeCall(call.name, read.value));
    offered = callGrains(String(call.name), read.value);
  }
  const actions = element("div", "tool__actions");
  for (const [decision, label] of APPROVAL_DECISIONS) {
    const button = element("button", "ghost-btn", label);
    button.type = "button";
    button.dataset.decision = decision;
    actions.append(button);
  }
  card.append(head);
  if (typeof reason === "string" && !isBlank(reason)) card.append(reasonLine(reason, "ask"));
  card.append(body, actions);
  if (offered.grains.length > 0) {
    cardGrains.set(card, offered.grains);
    card.append(grantRow(String(call.name), offered));
  }
  // Only a command that will run gets the sandbox's say: bad arguments run nothing at all.
  if (call.name === "run_command" && !("error" in read)) {
    card.dataset.command = "";
    showCommandState(card, sandbox);
  }
  return card;
}

// The back end's reason opens with what it means for commands ("Commands will not run: …", or
// "`make` was not run: …" from a run); the card says that itself, so only the reason shows.
export function unavailableReason(text) {
  const reason = text.replace(/^(`[^`\n]*` was not run|Commands will not run): /, "");
  return reason.charAt(0).toUpperCase() + reason.slice(1);
}

// Shows on a command's approval card the state it would run under: a calm line, or the reason it
// cannot run as a warning in front of everything else; nothing for a null state. Before the
// decision the network can be allowed for this call only where it is shut: inside a sandbox that
// can be made. `decided` leaves the buttons alone, to show the state a chosen run goes with.
export function showCommandState(card, state, { decided = false } = {}) {
  if (card.dataset.command === undefined) return;
  card.querySelector(":scope > .tool__sandbox, :scope > .tool__unavailable")?.remove();
  const head = card.querySelector(":scope > .tool__head");
  if (state?.unavailable) {
    const warning = element("div", "tool__unavailable");
    warning.setAttribute("role", "alert");
    warning.append(element("strong", "tool__unavailable-title", "This command will not run."), " ",
      element("span", null, unavailableReason(state.unavailable)));
    head.after(warning);
  } else if (state) {
    head.after(sandboxLine(state));
  }
  if (decided) return;
  const offered = card.querySelector('button[data-decision="network"]');
  const offer = state?.kind === "closed" && !state.unavailable;
  if (offer && !offered) {
    const [decision, label] = NETWORK_DECISION;
    const button = element("button", "ghost-btn", label);
    button.type = "button";
    button.dataset.decision = decision;
    const once = card.querySelector('button[data-decision="once"]');
    // A choice being carried out has taken the card's buttons away; this one comes without them.
    button.disabled = once.disabled;
    once.after(button);
  } else if (!offer) {
    offered?.remove();
  }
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
      entry.output === call.output && entry.ok === call.ok && entry.sandbox === call.sandbox && entry.approval === call.approval;
  });
}

function messageNode(message) {
  const calls = message.tool_calls ?? [];
  const view = messageViews.get(message);
  if (view && view.role === message.role && view.content === message.content && view.thinking === message.thinking &&
      view.truncated === message.truncated && view.callsList === message.tool_calls && sameToolCalls(view.calls, calls)) {
    return view.node;
  }
  const node = renderMessage(message);
  messageViews.set(message, {
    node,
    role: message.role,
    content: message.content,
    thinking: message.thinking,
    truncated: message.truncated,
    callsList: message.tool_calls,
    calls: calls.map((call) => ({
      call, name: call.name, arguments: call.arguments, output: call.output, ok: call.ok, sandbox: call.sandbox, approval: call.approval,
    })),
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

export const TAINT_MARK = "Read web content — changes and commands ask again";

let taintView = null;

// Under a turn that has read web content: from then on until the user's next message, the back
// end asks before changes and commands.
function taintNode() {
  if (!taintView) {
    taintView = element("div", "msg turn-mark");
    taintView.setAttribute("role", "status");
    taintView.append(element("span", "turn-mark__text", TAINT_MARK));
    taintView.title = "This answer has read web content since your last message. Until you write again, files are not " +
      "changed and commands are not run without asking you, whatever you have allowed.";
  }
  return taintView;
}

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
  if (Boolean(state.tainted) && state.tainted === state.conversation?.id) wanted.push(taintNode());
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
