// The settings dialog: provider, model and key, the local model, the project folder and the
// commands' sandbox, the standing permissions, generation settings and the system prompt with its
// presets. It edits the page's live settings in place.

import { askUser } from "./bridge.js";
import { formatBytes } from "./format.js";
import { readGrantList, shownCreated } from "./grants.js";
import { CUSTOM_PRESET_ID, PROMPT_PRESETS, presetById, presetIdFor, promptHint } from "./presets.js";
import { appendQuoted } from "./render.js";
import { errorText } from "./state.js";

const DEFAULT_MAX_TOKENS = 4096;
const LOCAL_PROVIDER = "local";
const LOCAL_MODEL = "tirro-code-1.7b";

// {state, bridge: () => the bridge, currentProvider, redrawStream, sandboxChanged}, given by the
// controller; `sandboxChanged` runs once a new sandbox setting is stored.
let page = null;

const byId = (id) => document.getElementById(id);

export function isSettingsOpen() {
  return byId("settings-modal").open;
}

function setHelp(node, text, kind = "plain") {
  node.textContent = text;
  node.className = kind === "ok" ? "help is-ok" : kind === "err" ? "help is-err" : "help";
}

function fillSelect(select, options) {
  select.replaceChildren(...options.map(([value, label]) => {
    const option = document.createElement("option");
    option.value = value;
    option.textContent = label;
    return option;
  }));
}

// ---------------------------------------------------------------------------------------------
// Opening and the provider section.

// `focus`: the id of the control to put the focus on, scrolled into view.
export async function openSettings({ focus = null } = {}) {
  const settings = page.state.settings;
  if (!settings) return;
  const providers = byId("provider-select");
  fillSelect(providers, page.state.providers.map((entry) => [entry.id, entry.label]));
  providers.value = settings.provider;
  fillModelSelect();
  await refreshKeyStatus();
  await refreshLocalStatus();
  byId("project-root").value = settings.project_root ?? "";
  showSandboxSetting();
  refreshGrantList();
  const presets = byId("prompt-preset");
  fillSelect(presets, [...PROMPT_PRESETS.map((preset) => [preset.id, preset.label]), [CUSTOM_PRESET_ID, "Custom"]]);
  presets.value = presetIdFor(settings.system_prompt);
  byId("temperature").value = String(settings.temperature);
  byId("temperature-value").textContent = Number(settings.temperature).toFixed(2);
  byId("max-tokens").value = String(settings.max_tokens);
  byId("system-prompt").value = settings.system_prompt ?? "";
  updatePromptHint();
  const modal = byId("settings-modal");
  if (!modal.open) modal.showModal();
  if (focus) byId(focus)?.focus();
}

export function fillModelSelect() {
  const models = page.currentProvider()?.models ?? [];
  const select = byId("model-select");
  fillSelect(select, models.map((model) => [model, model]));
  const model = page.state.settings.model;
  select.value = models.includes(model) ? model : (models[0] ?? "");
}

export async function refreshKeyStatus() {
  const provider = page.currentProvider();
  const row = byId("key-row");
  if (!provider?.needs_key) {
    row.hidden = true;
    return;
  }
  row.hidden = false;
  const line = byId("key-status");
  try {
    const statuses = await page.bridge().keyStatus();
    const entry = statuses.find((status) => status.provider === provider.id);
    if (entry?.has_key) setHelp(line, `Saved — ${entry.masked}. Stored in your OS keychain.`, "ok");
    else setHelp(line, `No key saved. Create one at ${provider.key_url}`);
  } catch (error) {
    setHelp(line, `Could not read the key status: ${errorText(error)}`, "err");
  }
}

function chooseProvider(id) {
  const settings = page.state.settings;
  settings.provider = id;
  const first = page.currentProvider()?.models?.[0];
  if (first !== undefined) settings.model = first;
  fillModelSelect();
  refreshKeyStatus();
}

async function saveKey() {
  const field = byId("api-key");
  const key = field.value.trim();
  if (key === "") return;
  try {
    await page.bridge().setApiKey(page.state.settings.provider, key);
  } catch (error) {
    // The typed key stays in the field for another try.
    setHelp(byId("key-status"), errorText(error), "err");
    return;
  }
  field.value = "";
  await refreshKeyStatus();
}

async function clearKey() {
  try {
    await page.bridge().deleteApiKey(page.state.settings.provider);
  } catch (error) {
    setHelp(byId("key-status"), errorText(error), "err");
    return;
  }
  await refreshKeyStatus();
}

// ---------------------------------------------------------------------------------------------
// The local model.

export function setLocalMessage(text, kind) {
  setHelp(byId("local-status"), text, kind);
}

function localStatusText(status) {
  const sentences = [
    status.model_present ? `Weights present (${formatBytes(status.model_bytes)}).` : "Weights not downloaded — about 1.1 GB.",
    status.runner_present ? "llama-server found." : `llama-server not found. ${status.runner_hint}`,
  ];
  if (status.running) sentences.push(`Running at ${status.base_url}.`);
  return sentences.join(" ");
}

async function readLocalStatus() {
  try {
    const status = await page.bridge().localStatus();
    setLocalMessage(localStatusText(status), status.model_present && status.runner_present ? "ok" : "plain");
  } catch (error) {
    setLocalMessage(errorText(error), "err");
  }
}

// Refreshes run one after another, so the last one asked for shows the latest state.
let localRefreshTail = Promise.resolve();
let localRefreshesRunning = 0;

export function refreshLocalStatus() {
  localRefreshesRunning += 1;
  localRefreshTail = localRefreshTail.then(readLocalStatus).finally(() => { localRefreshesRunning -= 1; });
  return localRefreshTail;
}

// The periodic refresh: skipped while one is still waiting for the back end.
export function refreshLocalStatusIfIdle() {
  if (localRefreshesRunning === 0) refreshLocalStatus();
}

// Runs `work` with `button` disabled and showing `busyLabel`, then puts the button back.
async function whileBusy(button, busyLabel, work) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyLabel;
  button.setAttribute("aria-busy", "true");
  try {
    await work();
  } finally {
    button.disabled = false;
    button.textContent = label;
    button.removeAttribute("aria-busy");
  }
}

function downloadModel() {
  return whileBusy(byId("local-download"), "Downloading…", async () => {
    setLocalMessage("Downloading — this takes a few minutes.", "ok");
    try {
      await page.bridge().localDownload();
    } catch (error) {
      setLocalMessage(errorText(error), "err");
      return;
    }
    await refreshLocalStatus();
  });
}

function startLocalModel() {
  return whileBusy(byId("local-start"), "Starting…", async () => {
    let baseUrl;
    try {
      baseUrl = await page.bridge().localStart();
    } catch (error) {
      setLocalMessage(errorText(error), "err");
      return;
    }
    const settings = page.state.settings;
    settings.provider = LOCAL_PROVIDER;
    settings.model = LOCAL_MODEL;
    let saved = true;
    try {
      takeSaveAnswer(await page.bridge().setSettings(settings), settings.project_root);
    } catch (error) {
      saved = false;
      setLocalMessage(errorText(error), "err");
    }
    if (saved) await refreshLocalStatus();
    byId("model-chip").textContent = String(baseUrl);
  });
}

async function stopLocalModel() {
  try {
    await page.bridge().localStop();
  } catch (error) {
    setLocalMessage(errorText(error), "err");
    return;
  }
  await refreshLocalStatus();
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

async function pickProjectFolder() {
  let path;
  try {
    path = await window.halvern.dialog.openFolder({ title: "Choose the project folder" });
  } catch (error) {
    setLocalMessage(`Could not open the folder picker: ${errorText(error)}`, "err");
    return;
  }
  if (typeof path === "string" && path !== "") byId("project-root").value = path;
}

// ---------------------------------------------------------------------------------------------
// The commands' sandbox. It is stored the moment it changes, not with Save: what the user
// confirmed, or turned back on, holds for the very next command.

const SANDBOX_ON_HELP = "Commands run in a sandbox: they change files only in the project folder, and reach the " +
  "network only when you allow it on the call's card.";
const SANDBOX_OFF_HELP = "Commands run with your full access: they can read and change everything your account can, " +
  "and reach the network and your keyring.";
const UNSANDBOX_QUESTION = "The model's commands will be able to read and change everything your account can, " +
  "and reach the network and your keyring. Commands are still shown before they run, unless you chose Always allow for them.";

function showSandboxSetting() {
  const off = page.state.settings?.commands_unsandboxed === true;
  byId("commands-unsandboxed").checked = off;
  setHelp(byId("sandbox-help"), off ? SANDBOX_OFF_HELP : SANDBOX_ON_HELP, off ? "err" : "plain");
}

async function chooseUnsandboxed(box) {
  const settings = page.state.settings;
  const wanted = box.checked;
  if (!settings) return;
  // Unchecked until the user has said yes: the box never shows a choice that is not in force.
  box.checked = !wanted;
  box.disabled = true;
  try {
    if (wanted) {
      const yes = await askUser(window.halvern, UNSANDBOX_QUESTION, {
        title: "Run commands without a sandbox?", kind: "warning", okLabel: "Turn off sandbox", cancelLabel: "Cancel",
      });
      if (!yes) return;
    }
    settings.commands_unsandboxed = wanted;
    try {
      takeSaveAnswer(await page.bridge().setSettings(settings), settings.project_root);
    } catch (error) {
      settings.commands_unsandboxed = !wanted;
      setHelp(byId("sandbox-help"), `Could not save the settings: ${errorText(error)}`, "err");
      return;
    }
    showSandboxSetting();
    page.sandboxChanged();
  } finally {
    box.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Permissions: the rules the back end decides tool calls by, each removable.

const GRANTS_PROBLEM_EFFECT = "Until it is repaired or removed, only the built-in rules and the tools always allowed apply.";

function ruleRow(rule) {
  const row = document.createElement("li");
  row.className = "grant";
  const kind = document.createElement("span");
  kind.className = `grant__kind grant__kind--${rule.kind ?? "unknown"}`;
  kind.textContent = rule.kind === "allow" ? "Allow" : rule.kind === "deny" ? "Never" : "?";
  const what = document.createElement("div");
  what.className = "grant__what";
  const description = document.createElement("div");
  description.className = "grant__desc";
  appendQuoted(description, rule.description ?? "(no description)");
  const meta = document.createElement("div");
  meta.className = "grant__meta";
  const when = rule.builtIn ? "built in" : rule.created ? `made ${shownCreated(rule.created)}` : null;
  // A rule of another project folder holds only there: it says which.
  const elsewhere = rule.project !== null && rule.project !== page.state.settings?.project_root;
  const project = elsewhere ? `project ${rule.project.replace(/\/+$/, "").split("/").pop() || rule.project}` : null;
  meta.textContent = [rule.tool ?? "unknown tool", when, project].filter(Boolean).join(" · ");
  if (elsewhere) meta.title = `Holds only in ${rule.project}`;
  what.append(description, meta);
  row.append(kind, what);
  if (rule.id !== null) {
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "ghost-btn grant__remove";
    remove.textContent = "Remove";
    remove.setAttribute("aria-label", `Remove: ${kind.textContent} ${(rule.description ?? rule.id).replaceAll("`", "")}`);
    remove.addEventListener("click", () => removeGrant(rule.id, remove));
    row.append(remove);
  }
  return row;
}

function showGrantStatus(text, kind = "plain") {
  const line = byId("grant-status");
  line.hidden = text === null;
  if (text !== null) setHelp(line, text, kind);
}

let grantSerial = 0;

// Reads the rules again and draws them; the last refresh asked for is the one shown.
export async function refreshGrantList() {
  if (!page) return;
  const serial = ++grantSerial;
  const rows = byId("grant-list");
  rows.setAttribute("aria-busy", "true");
  let list;
  let failure = null;
  try {
    list = readGrantList(await page.bridge().listGrants());
  } catch (error) {
    failure = `Could not list the permissions: ${errorText(error)}`;
  }
  if (serial !== grantSerial) return;
  rows.removeAttribute("aria-busy");
  if (failure !== null) {
    rows.replaceChildren();
    showGrantStatus(failure, "err");
    return;
  }
  if (list.rules.length === 0) {
    const empty = document.createElement("li");
    empty.className = "grant grant--none";
    empty.textContent = "No rules: every tool call asks first.";
    rows.replaceChildren(empty);
  } else {
    rows.replaceChildren(...list.rules.map(ruleRow));
  }
  showGrantStatus(list.problem === null ? null : `${list.problem} ${GRANTS_PROBLEM_EFFECT}`, "err");
}

async function removeGrant(id, button) {
  button.disabled = true;
  try {
    await page.bridge().removeGrant(id);
  } catch (error) {
    button.disabled = false;
    showGrantStatus(`Could not remove the rule: ${errorText(error)}`, "err");
    return;
  }
  // A whole tool comes out of the settings: the page's copy must lose it too, or the next save
  // from here would put it back.
  const settings = page.state.settings;
  if (id.startsWith("settings:") && Array.isArray(settings?.auto_approve)) {
    settings.auto_approve = settings.auto_approve.filter((tool) => tool !== id.slice("settings:".length));
  }
  await refreshGrantList();
}

// ---------------------------------------------------------------------------------------------
// Generation and the system prompt.

export function updatePromptHint() {
  setHelp(byId("prompt-hint"), promptHint(byId("prompt-preset").value, byId("system-prompt").value));
}

function choosePreset(id) {
  const preset = presetById(id);
  if (preset) {
    byId("system-prompt").value = preset.text;
    page.state.settings.system_prompt = preset.text;
  }
  updatePromptHint();
}

function maxTokensFromField() {
  const value = Number(byId("max-tokens").value);
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_MAX_TOKENS;
}

// What set_settings answered besides success: the folder as stored, when the back end resolved
// the text sent (kept, so that later saves send the folder itself), and a warning about a folder
// that opens up everything. The warning is for the choice of that folder: it is returned only when
// the stored folder is not the one the page held before this save.
function takeSaveAnswer(answer, rootBefore) {
  const settings = page.state.settings;
  if (typeof answer?.project_root === "string") settings.project_root = answer.project_root;
  if (typeof answer?.warning === "string" && settings.project_root !== rootBefore) return answer.warning;
  return null;
}

// Save: the fields that change only here join the live settings, and the whole record is stored.
// The dialog closes once the settings are stored; a failure is shown in it and it stays open, so
// that the user sees why nothing was saved.
async function saveSettings() {
  const settings = page.state.settings;
  if (!settings) return;
  const rootBefore = settings.project_root;
  const model = byId("model-select").value;
  if (model !== "") settings.model = model;
  settings.max_tokens = maxTokensFromField();
  settings.system_prompt = byId("system-prompt").value.trim() || null;
  settings.project_root = byId("project-root").value.trim() || null;
  let answer;
  try {
    answer = await page.bridge().setSettings(settings);
  } catch (error) {
    setLocalMessage(errorText(error), "err");
    return;
  }
  const warning = takeSaveAnswer(answer, rootBefore);
  page.redrawStream();
  byId("settings-modal").close("save");
  if (warning) window.alert(warning);
}

// ---------------------------------------------------------------------------------------------

export function wireSettingsDialog(context) {
  page = context;
  byId("provider-select").addEventListener("change", (event) => chooseProvider(event.target.value));
  byId("model-select").addEventListener("change", (event) => { page.state.settings.model = event.target.value; });
  byId("save-key").addEventListener("click", () => saveKey());
  byId("clear-key").addEventListener("click", () => clearKey());
  // Enter in the key field saves the key rather than submitting the form, which would close the
  // dialog and drop the typed key.
  byId("api-key").addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    saveKey();
  });
  byId("local-download").addEventListener("click", () => downloadModel());
  byId("local-start").addEventListener("click", () => startLocalModel());
  byId("local-stop").addEventListener("click", () => stopLocalModel());
  byId("pick-root").addEventListener("click", () => pickProjectFolder());
  byId("commands-unsandboxed").addEventListener("change", (event) => chooseUnsandboxed(event.target));
  byId("prompt-preset").addEventListener("change", (event) => choosePreset(event.target.value));
  byId("system-prompt").addEventListener("input", (event) => {
    byId("prompt-preset").value = presetIdFor(event.target.value);
    updatePromptHint();
  });
  byId("temperature").addEventListener("input", (event) => {
    const value = Number(event.target.value);
    byId("temperature-value").textContent = value.toFixed(2);
    if (page.state.settings) page.state.settings.temperature = value;
  });
  byId("settings-modal").querySelector("form").addEventListener("submit", (event) => {
    if (event.submitter?.id !== "save-settings") return;
    event.preventDefault();
    saveSettings();
  });
}
