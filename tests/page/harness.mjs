// Starts the loopback test host with a private data folder and opens the page in Debian's
// Chromium through it. Shared by the browser tests and the benchmark.

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import assert from "node:assert/strict";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");

export const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run", "--disable-quic",
];

function hostBinary() {
  return process.env.PAGE_TEST_HOST ?? path.join(repoRoot, "build/tests/page/page_test_host");
}

export function artifactsDir() {
  return process.env.PAGE_ARTIFACTS ?? path.join(repoRoot, "build/page-artifacts");
}

// Runs the host inside a D-Bus session of its own with a fresh, unlocked keyring, so that the key
// commands reach a real Secret Service and never a developer's own keys.
const PRIVATE_KEYRING_SCRIPT = 'eval "$(echo "" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null; ' +
  'export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK; exec "$0" "$@"';

// One test host with its own HOME and XDG_DATA_HOME, stopped by `stop()`.
// options: {args: [...] for the host, env: {...} added to its environment, privateKeyring: bool}.
export async function startHost(options = {}) {
  const home = await mkdtemp(path.join(tmpdir(), "halvern-page-"));
  const dataHome = path.join(home, "data");
  await mkdir(dataHome, { recursive: true });
  const hostArgs = [hostBinary(), ...(options.args ?? [])];
  const [command, ...args] = options.privateKeyring
    ? ["dbus-run-session", "--", "sh", "-c", PRIVATE_KEYRING_SCRIPT, ...hostArgs]
    : hostArgs;
  const child = spawn(command, args, {
    env: { ...process.env, ...(options.env ?? {}), HOME: home, XDG_DATA_HOME: dataHome },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(line));
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the test host ended with ${code} before it listened`)));
  });
  const { port, token, weights_url: weightsUrlBound = false } = JSON.parse(firstLine);
  const origin = `http://127.0.0.1:${port}`;

  const post = async (route, body) => {
    const response = await fetch(`${origin}${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halvern-Token": token },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
    return response.json();
  };
  const commands = await (await fetch(`${origin}/test/commands`, { headers: { "X-Halvern-Token": token } })).json();

  return {
    origin,
    token,
    home,
    dataHome,
    commands,
    weightsUrlBound,
    has: (...names) => names.every((name) => commands.includes(name)),
    invoke: (name, args = {}) => post("/invoke", { name, args }),
    emit: (events) => post("/test/emit", { events }),
    stream: (event, payloads, intervalMs) => post("/test/stream", { event, payloads, interval_ms: intervalMs }),
    async seedConversations(conversations) {
      const folder = path.join(dataHome, "Halvern", "conversations");
      await mkdir(folder, { recursive: true });
      for (const conversation of conversations) {
        await writeFile(path.join(folder, `${conversation.id}.json`), JSON.stringify(conversation, null, 2));
      }
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
      await rm(home, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
}

const shimSource = readFile(path.join(here, "shim.js"), "utf8");

// Opens the page in a fresh context. Resolves once the page has reported ready (either way).
// `problems` collects page errors, console errors and policy violations.
export async function openPage(browser, host, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1180, height: 780 },
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "reduce",
    extraHTTPHeaders: { "X-Halvern-Token": host.token },
  });
  const config = { token: host.token, ...(options.shim ?? {}) };
  await context.addInitScript({ content: `window.__halvernShimConfig = ${JSON.stringify(config)};\n${await shimSource}` });
  const page = await context.newPage();
  // PAGE_CPU_THROTTLE=4 runs the page four times slower, as on a loaded CI machine.
  if (process.env.PAGE_CPU_THROTTLE) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: Number(process.env.PAGE_CPU_THROTTLE) });
  }
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(`${host.origin}/index.html`);
  await page.waitForFunction(() => window.__halvernShim.ready.length > 0);
  const ready = await page.evaluate(() => window.__halvernShim.ready[0]);
  return { context, page, problems, ready };
}

// Makes the page's own modules reachable from test code as window.__app (controller) and
// window.__render. They are the very instances the page runs: same address, same module.
export async function exposeModules(page) {
  await page.evaluate(async () => {
    window.__app = await import("/assets/controller.js");
    window.__render = await import("/assets/render.js");
    window.__markdown = await import("/assets/markdown.js");
  });
}

// Waits until the page has drawn two more frames, so a redraw asked for has happened.
export function nextFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Until the conversation store is merged, the start-up cannot list conversations on this
// branch; tests that need it skip with this reason.
export const NEEDS_STORE = "needs list_providers and list_conversations in the command table (the conversation store and provider catalogue)";

// The fake llama-server on the local model's port, scripted through a config file that it reads
// at every request (see tests/fakes/fake_llama_server.cpp). One per test: its turn counter starts
// at the first request. `requests()` gives the bodies it was sent, in order.
export const LOCAL_PORT = 8973;

function fakeLlamaBinary() {
  return process.env.FAKE_LLAMA_SERVER ?? path.join(repoRoot, "build/tests/fakes/bin/llama-server");
}

export async function startFakeLlama(config) {
  const folder = await mkdtemp(path.join(tmpdir(), "halvern-llama-"));
  const configPath = path.join(folder, "config.json");
  const recordPath = path.join(folder, "record.jsonl");
  const write = (next) => writeFile(configPath, JSON.stringify({ ...next, record: recordPath }));
  await write(config);
  const child = spawn(fakeLlamaBinary(), ["--port", String(LOCAL_PORT), "--host", "127.0.0.1"], {
    env: { ...process.env, FAKE_LLAMA_CONFIG: configPath },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  let ended = false;
  exited.then(() => { ended = true; });
  for (let attempt = 0; ; attempt += 1) {
    if (ended) throw new Error(`the fake llama-server ended before it listened on ${LOCAL_PORT}`);
    try {
      if ((await fetch(`http://127.0.0.1:${LOCAL_PORT}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (attempt > 200) throw new Error("the fake llama-server did not answer its health probe");
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return {
    configPath,
    setConfig: write,
    async requests() {
      const text = await readFile(recordPath, "utf8").catch(() => "");
      return text.split("\n").filter(Boolean).map((line) => JSON.parse(line)).filter((entry) => "request" in entry).map((entry) => entry.request);
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
      await rm(folder, { recursive: true, force: true });
    },
  };
}

export const DEFAULT_SETTINGS = Object.freeze({
  provider: "local", model: "tirro-code-1.7b", project_root: null, temperature: 0.7, max_tokens: 4096,
  thinking: false, tools_enabled: false, auto_approve: [], system_prompt: null,
});

// A test host (with the fake llama-server when `fake` is a config), the settings and conversations
// stored before the page opens, and the page with its modules exposed. `body` gets
// {host, llama, page, opened}; the page must end without errors of its own.
// options: {settings (or async host => settings), conversations, fake, privateKeyring, hostEnv,
// hostArgs, shim, needs: [commands]}.
export async function withScenario(browser, t, options, body) {
  const host = await startHost({ privateKeyring: options.privateKeyring, env: options.hostEnv, args: options.hostArgs });
  let llama = null;
  let opened = null;
  try {
    const missing = (options.needs ?? []).filter((name) => !host.has(name));
    if (missing.length) return t.skip(`needs ${missing.join(", ")} in the command table`);
    if (options.fake) llama = await startFakeLlama(options.fake);
    if (options.settings) {
      // A function gets the host, to make folders in its home first.
      const patch = typeof options.settings === "function" ? await options.settings(host) : options.settings;
      const stored = await host.invoke("set_settings", { settings: { ...DEFAULT_SETTINGS, ...patch } });
      if (!stored.ok) throw new Error(`set_settings: ${stored.error}`);
    }
    if (options.conversations) await host.seedConversations(options.conversations);
    opened = await openPage(browser, host, { shim: options.shim });
    await exposeModules(opened.page);
    await body({ host, llama, page: opened.page, opened });
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened?.context.close();
    await llama?.stop();
    await host.stop();
  }
}

// The shim's record of the calls of one command, in order.
export const callsNamed = (page, name) =>
  page.evaluate((wanted) => window.__halvernShim.calls.filter((call) => call.name === wanted), name);

// Types a message into the composer and sends it.
export async function send(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

// Waits until `streams` requests have been started and the turn has ended.
export async function waitForTurnEnd(page, streams) {
  await page.waitForFunction((count) => {
    const state = window.__app.pageState;
    return window.__halvernShim.calls.filter((call) => call.name === "stream_chat").length >= count &&
      state.turnConversation === null && !state.streaming;
  }, streams);
}
