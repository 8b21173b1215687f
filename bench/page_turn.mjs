// How long a full turn with one approved tool call takes, through the real page in Chromium, the
// real command table behind the loopback test host and the fake llama-server on 127.0.0.1:8973.
//
// One turn: Enter in the composer, the first request streams a short text and one `list_dir`
// call, the approval card comes up and is allowed at once (clicked from inside the page), the tool
// runs, the conversation is saved, and the second request streams the answer; the turn ends when
// the Stop button hides again. The reference, measured in the same run, is the fake server alone:
// the same two responses fetched back to back straight from it, which is the floor its pacing
// sets. A plain turn (one request, no tool) is timed too.
//
// usage: node bench/page_turn.mjs [runs=10]   (after building page_test_host and fake_llama_server;
//                                               needs tests/page's npm ci; uses port 8973)

import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { DEFAULT_SETTINGS, exposeModules, launchBrowser, openPage, startFakeLlama, startHost } =
  await import(path.join(root, "tests/page/harness.mjs"));

const RUNS = Number(process.argv[2] ?? 10);
const CALL_TURN = { text: "Let me look at the folder first.", tool_calls: [{ name: "list_dir", arguments: '{"path":"."}' }] };
const ANSWER_TURN = { text: "The folder holds one file, notes.txt, of a few bytes. Nothing else is there." };

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Both responses of a turn straight from the fake, read to the end.
async function referenceRun(turns) {
  const llama = await startFakeLlama({ turns });
  try {
    const started = performance.now();
    for (let index = 0; index < turns.length; index += 1) {
      const response = await fetch("http://127.0.0.1:8973/v1/chat/completions", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ model: "m", stream: true, messages: [] }),
      });
      await response.text();
    }
    return performance.now() - started;
  } finally {
    await llama.stop();
  }
}

// In the page: allows every approval card as soon as it is added, and times each turn from the
// key press to the Stop button hiding again.
function instrument() {
  const stream = document.getElementById("stream");
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.classList?.contains("tool--approval")) node.querySelector('[data-decision="once"]').click();
      }
    }
  }).observe(stream, { childList: true });
  const stop = document.getElementById("stop-btn");
  window.__turns = [];
  new MutationObserver(() => {
    if (stop.hidden && window.__turnStarted !== undefined) {
      window.__turns.push(performance.now() - window.__turnStarted);
      window.__turnStarted = undefined;
    }
  }).observe(stop, { attributes: true, attributeFilter: ["hidden"] });
  const input = document.getElementById("input");
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey) window.__turnStarted = performance.now();
  }, { capture: true });
}

async function pageRuns(browser, host, turns, runs) {
  const { page, context } = await openPage(browser, host);
  try {
    await exposeModules(page);
    await page.evaluate(instrument);
    for (let run = 0; run < runs; run += 1) {
      const llama = await startFakeLlama({ turns });
      try {
        await page.click("#new-chat");
        await page.fill("#input", `What is in the folder? (${run})`);
        await page.press("#input", "Enter");
        await page.waitForFunction((count) => window.__turns.length === count, run + 1, { timeout: 60000 });
      } finally {
        await llama.stop();
      }
    }
    return await page.evaluate(() => window.__turns);
  } finally {
    await context.close();
  }
}

const browser = await launchBrowser();
const host = await startHost();
try {
  const project = path.join(host.home, "project");
  await mkdir(project, { recursive: true });
  await writeFile(path.join(project, "notes.txt"), "a few bytes\n");
  const stored = await host.invoke("set_settings", { settings: { ...DEFAULT_SETTINGS, tools_enabled: true, project_root: project } });
  if (!stored.ok) throw new Error(stored.error);

  const references = [];
  for (let run = 0; run < RUNS; run += 1) references.push(await referenceRun([CALL_TURN, ANSWER_TURN]));
  const toolTurns = await pageRuns(browser, host, [CALL_TURN, ANSWER_TURN], RUNS);
  const plainTurns = await pageRuns(browser, host, [ANSWER_TURN], RUNS);

  const reference = median(references);
  const tool = median(toolTurns);
  const plain = median(plainTurns);
  console.log(`runs: ${RUNS} (medians)`);
  console.log(`fake server alone, both responses: ${reference.toFixed(1)} ms`);
  console.log(`full turn with one approved tool call: ${tool.toFixed(1)} ms, ratio ${(tool / reference).toFixed(2)} against the fake server alone`);
  console.log(`plain turn (one request): ${plain.toFixed(1)} ms`);
} finally {
  await host.stop();
  await browser.close();
}
