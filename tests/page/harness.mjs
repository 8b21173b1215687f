// Starts the loopback test host with a private data folder and opens the page in Debian's
// Chromium through it. Shared by the browser tests and the benchmark.

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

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

// One test host with its own HOME and XDG_DATA_HOME, stopped by `stop()`.
export async function startHost() {
  const home = await mkdtemp(path.join(tmpdir(), "halvern-page-"));
  const dataHome = path.join(home, "data");
  await mkdir(dataHome, { recursive: true });
  const child = spawn(hostBinary(), [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(line));
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the test host ended with ${code} before it listened`)));
  });
  const { port, token } = JSON.parse(firstLine);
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
