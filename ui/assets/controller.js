// The page's logic: its one state record, start-up, the conversation loop with its tool calls, and
// the sidebar and top-bar actions.
//
// A turn stays bound to the conversation it started in: switching to another conversation, or
// starting a new one, while it runs neither stops it nor moves it. Its answer, tool records and
// results go into its own conversation, which is the one shown again when the user comes back.

import { askUser, createBridge } from "./bridge.js";
import { NEW_CONVERSATION_TITLE, deriveTitle } from "./format.js";
import { WEB_TOOLS, readDecision } from "./grants.js";
import { appendToStream, chosenGrain, growComposer, jumpToBottom, renderApprovalCard, renderConversationList, renderStream,
  renderToolCard, requestStreamRender, scrollToBottom, setCardChoicesEnabled, showBanner, showCardProblem,
  showCommandState } from "./render.js";
import { isSettingsOpen, openSettings, refreshGrantList, refreshLocalStatusIfIdle, showDownloadProgress,
  wireSettingsDialog } from "./settings.js";
import { createPageState, errorText, newConversation, newUuid, nowStamp } from "./state.js";
import { answerMessage, buildChatRequest, deniedResult, invalidArgumentsResult, readSandboxStatus, readToolArguments,
  readStoredSandbox, storedConversation, toolRecordMessage, toolResultsMessage, userMessage } from "./turn.js";

// The source-tree file that grants the window its commands, named when the back end is unreachable.
export const PERMISSIONS_FILE = "permissions/main.json";
const LOCAL_REFRESH_MS = 3000;
// How long a command's approval card waits for the sandbox's state before it is drawn without it
// (a later answer still fills it in), so that a slow probe never holds the decision up.
const SANDBOX_STATE_WAIT_MS = 1500;

export const pageState = createPageState();
let bridge = null;

// The running turn: {conversation, stopped, cards, waiting, commandCards, tainted}. `cards` are
// the cards of the tool batch being decided (approval cards and the tool cards of calls done),
// drawn after the stream whenever the turn's conversation is shown; `waiting` holds the resolvers
// of decisions not yet taken, answered with "abandoned" when the turn ends; `commandCards` are the
// approval cards of commands still waiting, whose sandbox state follows the setting; `tainted`
// says that a call of the turn has brought web content into the conversation, after which the
// back end asks again before changes and commands.
let turn = null;

const byId = (id) => document.getElementById(id);

export const redrawList = () => renderConversationList(pageState);

export function redrawStream() {
  renderStream(pageState);
  if (turn && turnShown(turn)) for (const card of turn.cards) byId("stream").append(card);
}

const turnShown = (current) => current.conversation === pageState.conversation;
const isLive = (current) => turn === current && !current.stopped;

function showNotice(text) {
  pageState.error = text;
  redrawStream();
}

export function currentProvider() {
  return pageState.providers.find((entry) => entry.id === pageState.settings?.provider) ?? null;
}

// ---------------------------------------------------------------------------------------------
// Start-up.

function wireControls() {
  const input = byId("input");
  input.addEventListener("input", () => growComposer(input));
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    sendMessage();
  });
  byId("send").addEventListener("click", () => sendMessage());
  byId("stop-btn").addEventListener("click", () => stopTurn());
  byId("new-chat").addEventListener("click", () => startNewConversation());
  byId("conv-search").addEventListener("input", (event) => searchConversations(event.target.value));
  byId("conv-list").addEventListener("click", (event) => {
    const row = event.target.closest(".conv-row");
    if (!row) return;
    const conversation = pageState.conversations.find((entry) => entry.id === row.dataset.id);
    if (!conversation) return;
    if (event.target.closest(".conv__delete")) confirmDelete(conversation);
    else if (event.target.closest(".conv")) switchConversation(conversation.id);
  });
  byId("toggle-sidebar").addEventListener("click", () => byId("sidebar").classList.toggle("is-hidden"));
  byId("open-settings").addEventListener("click", () => openSettings());
  byId("sandbox-off").addEventListener("click", () => openSettings({ focus: "commands-unsandboxed" }));
  byId("thinking-toggle").addEventListener("change", (event) => saveToggle("thinking", event.target.checked));
  byId("tools-toggle").addEventListener("change", (event) => saveToggle("tools_enabled", event.target.checked));
  for (const hint of document.querySelectorAll(".hint")) {
    hint.addEventListener("click", () => {
      input.value = hint.dataset.prompt;
      growComposer(input);
      input.focus();
    });
  }
  wireSettingsDialog({
    state: pageState,
    bridge: () => bridge,
    currentProvider,
    redrawStream,
    sandboxChanged: () => {
      showSandboxIndicator();
      refreshCommandCards();
    },
  });
}

// The top bar warns for as long as commands run without a sandbox.
function showSandboxIndicator() {
  byId("sandbox-off").hidden = pageState.settings?.commands_unsandboxed !== true;
}

let subscribed = false;

export function subscribeEvents(halvern) {
  halvern.listen("chat:event", (event) => acceptChatEvent(event.payload));
  halvern.listen("local:progress", (event) => showDownloadProgress(event.payload));
  subscribed = true;
}

async function loadEverything(halvern) {
  pageState.settings = await bridge.getSettings();
  pageState.providers = await bridge.listProviders();
  pageState.tools = await bridge.toolSpecs();
  pageState.conversations = await bridge.listConversations();
  pageState.conversation = pageState.conversations[0] ?? newConversation(pageState.settings);
  recallCommandStates(pageState.conversation);
  byId("thinking-toggle").checked = Boolean(pageState.settings.thinking);
  byId("tools-toggle").checked = Boolean(pageState.settings.tools_enabled);
  showSandboxIndicator();
  if (!subscribed) subscribeEvents(halvern);
}

let refreshTimer = 0;
let wired = false;

// One start-up attempt. A failure is shown in a banner whose "Retry" runs the attempt again.
async function startUpAttempt(halvern) {
  let failure = null;
  try {
    bridge ??= createBridge(halvern);
    await loadEverything(halvern);
  } catch (error) {
    failure = `Halvern could not reach its own backend: ${errorText(error)}. If this is a development build, check ${PERMISSIONS_FILE}.`;
    const banner = showBanner(failure, {
      label: "Retry",
      run: () => {
        banner.remove();
        startUpAttempt(halvern);
      },
    });
  }
  try {
    redrawList();
    redrawStream();
    jumpToBottom();
  } catch (error) {
    failure ??= `the page could not draw itself: ${errorText(error)}`;
  }
  clearInterval(refreshTimer);
  refreshTimer = setInterval(() => {
    if (isSettingsOpen()) refreshLocalStatusIfIdle();
  }, LOCAL_REFRESH_MS);
  halvern?.ready(failure === null, failure);
}

// Runs once when the document has loaded; tells the window shell whether it succeeded.
export async function startUp() {
  if (!wired) {
    wireControls();
    wired = true;
  }
  await startUpAttempt(window.halvern);
}

// ---------------------------------------------------------------------------------------------
// Sending and the turn.

export async function hasSavedKey(provider) {
  if (!provider?.needs_key) return true;
  const statuses = await bridge.keyStatus();
  return Boolean(statuses.find((entry) => entry.provider === provider.id)?.has_key);
}

let sending = false;

export async function sendMessage() {
  const input = byId("input");
  const text = input.value.trim();
  if (text === "" || pageState.streaming || sending || !pageState.settings) return;
  sending = true;
  try {
    pageState.error = null;
    const provider = currentProvider();
    if (provider?.needs_key) {
      let saved;
      try {
        saved = await hasSavedKey(provider);
      } catch (error) {
        finishTurn(`Could not check for a saved API key: ${errorText(error)}`);
        return;
      }
      if (!saved) {
        finishTurn(`No API key saved for ${provider.label}. Open Settings to add one, or switch to the local model.`);
        return;
      }
    }
    pageState.conversation ??= newConversation(pageState.settings);
    const conversation = pageState.conversation;
    conversation.messages.push(userMessage(text));
    // The user's message starts afresh: what the last turn read no longer counts against this one.
    pageState.tainted = null;
    if (conversation.title === NEW_CONVERSATION_TITLE) conversation.title = deriveTitle(text);
    input.value = "";
    input.style.height = "auto";
    const { saved, notice } = await persistConversation(conversation);
    redrawStream();
    scrollToBottom(true);
    if (!saved) {
      showNotice(notice);
      return;
    }
    turn = { conversation, stopped: false, cards: [], waiting: new Set(), commandCards: new Set(), tainted: false };
    startTurn(turn, { first: true });
    if (notice) showNotice(notice);
  } finally {
    sending = false;
  }
}

// Starts one request of the turn. The first request of a turn clears the notice; a continuation
// keeps one raised while its tool calls were handled, so that the user sees it.
export async function startTurn(current, { first = false } = {}) {
  pageState.turnConversation = current.conversation;
  pageState.streaming = true;
  pageState.pending = { text: "", thinking: "" };
  pageState.queuedTools = [];
  if (first) pageState.error = null;
  const streamId = newUuid();
  pageState.streamId = streamId;
  current.cards = [];
  byId("send").disabled = true;
  byId("stop-btn").hidden = false;
  redrawStream();
  const request = buildChatRequest(pageState.settings, currentProvider(), pageState.tools, current.conversation);
  try {
    await bridge.streamChat(streamId, request);
  } catch (error) {
    if (isLive(current) && pageState.streamId === streamId) finishTurn(`Could not start: ${errorText(error)}`);
  }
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
    case "done":
      // The provider stopped the answer at the token limit: the stored answer says so.
      if (event.truncated === true) pageState.pending.truncated = true;
      endTurn();
      return;
    default:
      break;
  }
  // Pieces arrive far faster than frames; one redraw per frame shows them all.
  requestStreamRender(pageState);
}

// The end of one request: store the answer, then either end the turn or run its tool calls and
// continue with their results.
export async function endTurn() {
  const current = turn;
  const pending = pageState.pending;
  pageState.pending = null;
  if (!current || !pending) {
    finishTurn();
    return;
  }
  const conversation = current.conversation;
  const answer = answerMessage(pending.text, pending.thinking, pending.truncated === true);
  if (answer.content !== "") {
    conversation.messages.push(answer);
    if (conversation.title === NEW_CONVERSATION_TITLE) conversation.title = deriveTitle(answer.content);
    current.unsaved = true;
  }
  if (pageState.queuedTools.length === 0) {
    const { notice } = await persistConversation(conversation);
    if (isLive(current)) finishTurn(notice);
    return;
  }

  const calls = [...pageState.queuedTools];
  const results = [];
  for (const call of calls) {
    const result = await approveToolCall(call, current);
    if (!isLive(current)) return;
    results.push(result);
  }
  pageState.queuedTools = [];
  const record = toolRecordMessage(results);
  rememberCommandStates(conversation, record);
  conversation.messages.push(record, toolResultsMessage(results));
  current.cards = [];
  const { saved, notice } = await persistConversation(conversation);
  if (!isLive(current)) return;
  current.unsaved = false;
  if (!saved) {
    finishTurn(notice);
    return;
  }
  if (notice) pageState.error = notice;
  pageState.streaming = false;
  startTurn(current);
}

// Decides one call with the back end, asking the user when it says so, and runs it if allowed.
// Resolves with the call's result, or null when the turn ended while it waited.
export async function approveToolCall(call, current) {
  // Read once: the card shows exactly the value the tool is run with.
  const read = readToolArguments(call.arguments);
  // Unreadable arguments run nothing; they are decided as a call without any, so that a tool the
  // user always allows does not stop the turn for them.
  const verdict = await decideCall(call.name, "error" in read ? {} : read.value, current.tainted);
  if (!isLive(current)) return null;
  let result;
  if (verdict.decision === "run") {
    result = await runToolCall(call, read);
    if (!isLive(current)) return null;
    noteRun(call, read, current);
    if (!("error" in read) && verdict.reason !== "") result.approval = verdict.reason;
  } else if (verdict.decision === "refuse") {
    result = "error" in read ? invalidArgumentsResult(call)
      : { name: call.name, arguments: call.arguments, output: verdict.reason || REFUSED_OUTPUT, ok: false };
  } else {
    return askForCall(call, read, current, verdict.reason);
  }
  if (!isLive(current)) return null;
  showDone(current, renderToolCard(result));
  return result;
}

const REFUSED_OUTPUT = "The call was refused without a reason.";

// What the back end decides for a call: {decision, reason}; a plain ask when it cannot say.
async function decideCall(name, value, tainted) {
  try {
    return readDecision(await bridge.decideToolCall(name, value, tainted));
  } catch {
    return { decision: "ask", reason: "" };
  }
}

// Shows the card of a call done without asking among the turn's cards.
function showDone(current, card) {
  current.cards.push(card);
  if (turnShown(current)) {
    appendToStream(card);
    scrollToBottom();
  }
}

// A call of a web tool that was run, whatever came of it, may have put content from outside into
// the conversation: the rest of the turn is decided as tainted, and the turn says so.
function noteRun(call, read, current) {
  if (!WEB_TOOLS.includes(call.name) || "error" in read || current.tainted) return;
  current.tainted = true;
  pageState.tainted = current.conversation.id;
  if (turnShown(current)) redrawStream();
}

// The approval card: waits for the user's decision, carries it out, and puts the call's tool card
// in the card's place. `reason` is the back end's word on why it asks.
async function askForCall(call, read, current, reason) {
  const isCommand = call.name === "run_command" && !("error" in read);
  let shown = null;
  let late = null;
  if (isCommand) {
    const asked = commandState(false);
    shown = await Promise.race([asked, new Promise((resolve) => setTimeout(resolve, SANDBOX_STATE_WAIT_MS))]);
    if (!isLive(current)) return null;
    if (shown === undefined) late = asked;
  }
  const card = renderApprovalCard(call, read, shown ?? null, { reason });
  current.cards.push(card);
  if (isCommand) current.commandCards?.add(card);
  late?.then((state) => {
    if (current.commandCards?.has(card)) showCommandState(card, state);
  });
  if (turnShown(current)) {
    appendToStream(card);
    scrollToBottom(true);
  }

  let result = null;
  while (result === null) {
    const decision = await cardDecision(card, current);
    if (decision === "abandoned" || !isLive(current)) {
      current.commandCards?.delete(card);
      return null;
    }
    if (decision === "deny") {
      result = deniedResult(call);
    } else if (decision === "always" || decision === "never") {
      const kind = decision === "always" ? "allow" : "deny";
      const grant = await addGrant(call, chosenGrain(card), kind, current);
      if (!isLive(current)) return null;
      if (grant.problem !== null) {
        // The card stays: the user sees why and chooses again.
        showCardProblem(card, grant.problem);
        setCardChoicesEnabled(card, true);
        continue;
      }
      if (kind === "deny") {
        result = { name: call.name, arguments: call.arguments, output: await refusalOf(call, read, grant.rule, current), ok: false };
      }
    }
    if (result === null) {
      current.commandCards?.delete(card);
      const network = decision === "network";
      const state = isCommand ? commandState(network) : null;
      // The card stays up while the command runs; it shows the box the command now runs in.
      if (network && state) state.then((ranUnder) => showCommandState(card, ranUnder, { decided: true }));
      result = await runToolCall(call, read, { network, state });
      if (isLive(current)) noteRun(call, read, current);
    }
  }
  current.commandCards?.delete(card);
  if (!isLive(current)) return null;
  const done = renderToolCard(result);
  const index = current.cards.indexOf(card);
  if (index >= 0) current.cards[index] = done;
  if (card.isConnected) card.replaceWith(done);
  return result;
}

// The next choice made on the card: the decision of the button, or "abandoned" when the turn
// ended first. The card listens for its buttons itself: the network choice may come and go while
// it waits. The choices go dead at the first click, even before it is handled.
function cardDecision(card, current) {
  return new Promise((resolve) => {
    current.waiting.add(resolve);
    card.addEventListener("click", function choose(event) {
      const button = event.target.closest("button[data-decision]");
      if (!button || button.disabled) return;
      card.removeEventListener("click", choose);
      setCardChoicesEnabled(card, false);
      showCardProblem(card, null);
      current.waiting.delete(resolve);
      resolve(button.dataset.decision);
    });
  });
}

// Stores the standing answer of the card for `grain`: {rule, problem}, the rule as the back end
// lists it, or the text saying why it was not stored.
async function addGrant(call, grain, kind, current) {
  if (!grain) return { rule: null, problem: "This call offers nothing to remember." };
  let rule;
  try {
    rule = await bridge.addGrant(call.name, kind, grain.pattern, current.conversation.id);
  } catch (error) {
    return { rule: null, problem: `Could not save the rule: ${errorText(error)}` };
  }
  // A whole tool allowed lands in the settings: the page's copy must have it too, or the next
  // save of the settings from here would take it out again.
  const tools = pageState.settings.auto_approve;
  if (kind === "allow" && grain.grain === "tool" && Array.isArray(tools) && !tools.includes(call.name)) {
    pageState.settings.auto_approve = [...tools, call.name];
  }
  refreshGrantList();
  return { rule: rule !== null && typeof rule === "object" ? rule : null, problem: null };
}

// Why a call the user has just refused for good fails: the back end's own reason now that the
// rule is stored, or one made from the rule's description when it does not say.
async function refusalOf(call, read, rule, current) {
  const verdict = await decideCall(call.name, "error" in read ? {} : read.value, current.tainted);
  if (verdict.decision === "refuse" && verdict.reason !== "") return verdict.reason;
  const description = typeof rule?.description === "string" && rule.description !== "" ? rule.description : call.name;
  return `The user does not allow ${description}.`;
}

// The sandbox setting changed: the commands waiting for a decision show what they would now run
// under, and whether the network can still be allowed.
export function refreshCommandCards() {
  const current = turn;
  for (const card of current?.commandCards ?? []) {
    commandState(false).then((state) => {
      if (turn === current && current.commandCards.has(card)) showCommandState(card, state);
    });
  }
}

// What a command started now would run under, as `readSandboxStatus` gives it; null when the back
// end cannot say. Never rejects.
async function commandState(network) {
  try {
    return readSandboxStatus(await bridge.sandboxStatus(network), network);
  } catch {
    return null;
  }
}

// `read` is the call's arguments as `readToolArguments` gives them. `network` is the user's
// choice on the card; `state` the promise of `commandState` for it, asked for when not given. A
// command's result carries the state it ran under as `sandbox`; one refused for want of a sandbox,
// or whose run the back end did not answer, ran under none.
export async function runToolCall(call, read = readToolArguments(call.arguments), { network = false, state } = {}) {
  if ("error" in read) return invalidArgumentsResult(call);
  // Asked beside the run, not before it: both read the settings of the moment.
  const ranUnder = state ?? (call.name === "run_command" ? commandState(network) : null);
  let result;
  try {
    const outcome = await bridge.runTool(call.name, read.value, network);
    result = { name: call.name, arguments: call.arguments, output: String(outcome.output), ok: Boolean(outcome.ok) };
  } catch (error) {
    return { name: call.name, arguments: call.arguments, output: errorText(error), ok: false };
  }
  const sandbox = await ranUnder;
  if (sandbox && !sandbox.unavailable) result.sandbox = { text: sandbox.text, kind: sandbox.kind };
  return result;
}

// The states commands ran under and the reasons calls ran without asking, kept for the session by
// conversation, tool record and position: the stored record has no place for them, so a
// conversation opened again gets them from here.
const commandStateKey = (conversation, record, index) => `${conversation.id}\n${record.created_at}\n${index}`;

function rememberCommandStates(conversation, record) {
  record.tool_calls.forEach((call, index) => {
    if (!call.sandbox && !call.approval) return;
    pageState.commandStates.set(commandStateKey(conversation, record, index),
      { name: call.name, arguments: call.arguments, sandbox: call.sandbox, approval: call.approval });
  });
}

function recallCommandStates(conversation) {
  for (const message of Array.isArray(conversation.messages) ? conversation.messages : []) {
    if (!Array.isArray(message?.tool_calls)) continue;
    message.tool_calls.forEach((call, index) => {
      if (call && Object.hasOwn(call, "sandbox")) {
        const stored = readStoredSandbox(call.sandbox);
        if (stored) call.sandbox = stored; else delete call.sandbox;
      }
      const known = pageState.commandStates.get(commandStateKey(conversation, message, index));
      if (!known || known.name !== call?.name || known.arguments !== call.arguments) return;
      if (known.sandbox) call.sandbox = known.sandbox;
      if (known.approval) call.approval = known.approval;
    });
  }
}

export function finishTurn(notice = null) {
  if (turn) {
    turn.stopped = true;
    for (const resolve of turn.waiting) resolve("abandoned");
    turn = null;
  }
  pageState.turnConversation = null;
  pageState.streaming = false;
  pageState.streamId = null;
  pageState.pending = null;
  pageState.queuedTools = [];
  pageState.error = notice ?? null;
  byId("send").disabled = false;
  byId("stop-btn").hidden = true;
  redrawStream();
  scrollToBottom(true);
}

// Stop: the stream is cancelled and the partial answer dropped. An answer already stored while
// its tool calls waited is saved, so that it is not lost when the user leaves the conversation.
export async function stopTurn() {
  const current = turn;
  const streamId = pageState.streamId;
  if (!current) return;
  current.stopped = true;
  pageState.streamId = null;
  let notice = "Stopped.";
  if (streamId !== null) {
    try {
      await bridge.cancelStream(streamId);
    } catch (error) {
      notice = `Stopped, but the back end could not cancel the stream: ${errorText(error)}`;
    }
  }
  if (current.unsaved) {
    const saved = await persistConversation(current.conversation);
    if (saved.notice) notice = saved.notice;
  }
  if (turn === current) finishTurn(notice);
}

// Ends the running turn without a word of its own, keeping whatever notice is shown.
async function abandonTurn() {
  const current = turn;
  const streamId = pageState.streamId;
  if (!current) return;
  finishTurn(pageState.error);
  if (streamId !== null) {
    try {
      await bridge.cancelStream(streamId);
    } catch {
      // The page follows the stream no more; its events are ignored either way.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Saving, the sidebar and the top bar.

// Saves `conversation` whole and reloads the sidebar list. Resolves with whether it was saved and
// the notice for a failure of either step.
export async function persistConversation(conversation) {
  conversation.updated_at = nowStamp();
  try {
    await bridge.saveConversation(storedConversation(conversation));
  } catch (error) {
    return { saved: false, notice: `Could not save the conversation: ${errorText(error)}` };
  }
  try {
    pageState.conversations = await bridge.listConversations();
    redrawList();
  } catch (error) {
    return { saved: true, notice: `Could not list the conversations: ${errorText(error)}` };
  }
  return { saved: true, notice: null };
}

export function startNewConversation() {
  pageState.conversation = newConversation(pageState.settings);
  redrawList();
  redrawStream();
}

let switchSerial = 0;

export async function switchConversation(id) {
  if (id === pageState.conversation?.id) return;
  const serial = ++switchSerial;
  let next;
  if (turn && turn.conversation.id === id) {
    next = turn.conversation;
  } else {
    try {
      next = await bridge.loadConversation(id);
    } catch (error) {
      if (serial === switchSerial) showNotice(`Could not open the conversation: ${errorText(error)}`);
      return;
    }
  }
  // Of quick clicks on several rows, the last one decides.
  if (serial !== switchSerial) return;
  recallCommandStates(next);
  pageState.conversation = next;
  redrawList();
  redrawStream();
  jumpToBottom();
}

export async function confirmDelete(conversation) {
  const asked = await askUser(window.halvern, `Delete “${conversation.title}”? This cannot be undone.`, {
    title: "Delete conversation", kind: "warning", okLabel: "Delete", cancelLabel: "Cancel",
  });
  if (!asked) return;
  try {
    await bridge.deleteConversation(conversation.id);
  } catch (error) {
    showNotice(`Could not delete the conversation: ${errorText(error)}`);
    return;
  }
  // A turn of a deleted conversation must not save it back.
  if (turn && turn.conversation.id === conversation.id) await abandonTurn();
  let listFailure = null;
  try {
    pageState.conversations = await bridge.listConversations();
  } catch (error) {
    listFailure = `Could not list the conversations: ${errorText(error)}`;
  }
  if (pageState.conversation?.id === conversation.id) {
    pageState.conversation = newConversation(pageState.settings);
    pageState.error = null;
  }
  if (listFailure) pageState.error = listFailure;
  redrawList();
  redrawStream();
}

let searchSerial = 0;

export async function searchConversations(query) {
  const serial = ++searchSerial;
  try {
    const found = query === "" ? await bridge.listConversations() : await bridge.searchConversations(query);
    pageState.conversations = found;
    redrawList();
  } catch (error) {
    if (serial === searchSerial) showNotice(`Could not search the conversations: ${errorText(error)}`);
  }
}

async function saveToggle(field, checked) {
  if (!pageState.settings) return;
  pageState.settings[field] = checked;
  try {
    await bridge.setSettings(pageState.settings);
  } catch (error) {
    showNotice(`Could not save the settings: ${errorText(error)}`);
  }
  // Calls announced so far in the running request are dropped with the tools.
  if (field === "tools_enabled" && !checked) pageState.queuedTools = [];
}
