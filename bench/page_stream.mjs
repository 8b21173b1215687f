// Redraw cost of the page while an answer streams, in Chromium through the loopback test host.
//
// 2,000 pieces arrive as "chat:event" deltas, one every few milliseconds, through the real event
// path (test host -> long poll -> bridge shim -> the page's handler). For every piece the time
// from its arrival in the page to the end of the frame that painted it is taken. The reference is
// the same stream into an empty conversation, measured in the same run; the figure of interest is
// the ratio for a conversation of 400 stored messages (code blocks, lists, tool cards).
// For scale, a rebuild of the whole stream on every piece, with all Markdown parsed again, is
// measured too, on a shorter stream.
//
// usage: node bench/page_stream.mjs        (after building page_test_host; needs tests/page's npm ci)

import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { exposeModules, launchBrowser, openPage, startHost } = await import(path.join(root, "tests/page/harness.mjs"));
const { longConversation, conversation } = await import(path.join(root, "tests/page/fixtures.mjs"));

const PIECES = 2000;
const REBUILD_PIECES = 200;
const INTERVAL_MS = 4;
const STORED = 400;

// Tokens of a plausible answer: words, line ends, list items, and a code block opened and closed.
function pieces(count) {
  const words = ["The", " index", " keeps", " a", " sorted", " copy", " of", " the", " **key**", " column,", " so", " a", " lookup", " is", " `O(log n)`", "."];
  const out = [];
  for (let index = 0; out.length < count; index += 1) {
    const phase = index % 60;
    if (phase === 20) out.push("\n- first item");
    else if (phase === 25) out.push("\n- second item\n");
    else if (phase === 40) out.push("\n```python\nrows = [r for r in table if r.key == k]");
    else if (phase === 45) out.push("\n```\n");
    else if (phase % 12 === 11) out.push("\n");
    else out.push(words[index % words.length]);
  }
  return out.slice(0, count);
}

// In the page: records when each piece arrived and when the frame that drew it ended.
function instrument() {
  const arrivals = [];
  const painted = [];
  let rendered = 0;
  window.__bench = { arrivals, painted, drawnLength: () => 0, cumulative: [] };
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => {
    const at = performance.now();
    for (const index of waiting.splice(0)) painted[index] = at;
  };
  // Whether a change was made inside a frame's callbacks (and is painted at the end of that
  // frame) or in an ordinary task (and is painted by the next frame).
  let inFrame = false;
  const requestFrame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => requestFrame((time) => {
    inFrame = true;
    try {
      callback(time);
    } finally {
      // The observer's notice of the callback's changes is queued before this, so it still
      // sees the flag set.
      queueMicrotask(() => { inFrame = false; });
    }
  });
  window.halvern.listen("chat:event", (event) => {
    if (event.payload.stream_id === window.__bench.streamId) arrivals.push(performance.now());
  });
  new MutationObserver(() => {
    const length = window.__bench.drawnLength();
    const cumulative = window.__bench.cumulative;
    let claimed = false;
    while (rendered < cumulative.length && cumulative[rendered] <= length) {
      waiting.push(rendered);
      rendered += 1;
      claimed = true;
    }
    // A task posted from within a frame runs after that frame's style, layout and paint.
    if (claimed && inFrame) channel.port2.postMessage(null);
    else if (claimed) requestFrame(() => channel.port2.postMessage(null));
  }).observe(document.getElementById("stream"), { childList: true, subtree: true, characterData: true });
  window.__bench.reset = (streamId, cumulative) => {
    arrivals.length = 0;
    painted.length = 0;
    rendered = 0;
    waiting.length = 0;
    Object.assign(window.__bench, { streamId, cumulative });
  };
}

// The page as it draws, coalescing pieces into frames.
function followAsPage([streamId, stored]) {
  const app = window.__app;
  Object.assign(app.pageState, { conversation: stored, pending: null, streamId: null, error: null });
  app.redrawStream();
  Object.assign(app.pageState, { streaming: true, streamId, pending: { text: "", thinking: "" } });
  app.redrawStream();
  window.__render.scrollToBottom(true);
  window.__bench.drawnLength = () => app.pageState.pending?.text.length ?? 0;
}

// A rebuild of the whole stream, Markdown included, on every piece.
function followByRebuild([streamId, stored]) {
  const app = window.__app;
  Object.assign(app.pageState, { conversation: stored, pending: null, streamId: null, error: null });
  app.redrawStream();
  const { renderMarkdown } = window.__markdown;
  const { renderToolCard } = window.__render;
  const stream = document.getElementById("stream");
  let text = "";
  const make = (tag, className, content) => {
    const node = document.createElement(tag);
    node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  };
  const rebuild = () => {
    const blocks = [];
    for (const message of stored.messages) {
      if (message.role === "tool" || (message.role === "assistant" && !/\S/.test(message.content) && !message.tool_calls?.length)) continue;
      const user = message.role === "user";
      const block = make("div", `msg ${user ? "msg--user" : "msg--assistant"}`);
      block.append(make("div", "msg__who", user ? "You" : "Tirro"));
      if (/\S/.test(message.content)) {
        const body = make("div", "msg__body");
        if (user) body.textContent = message.content;
        else body.innerHTML = renderMarkdown(message.content);
        block.append(body);
      }
      for (const call of message.tool_calls ?? []) block.append(renderToolCard(call));
      blocks.push(block);
    }
    const pending = make("div", "msg msg--assistant");
    const body = make("div", "msg__body cursor");
    body.innerHTML = renderMarkdown(text);
    pending.append(make("div", "msg__who", "Tirro"), body);
    blocks.push(pending);
    stream.replaceChildren(...blocks);
    if (stream.scrollHeight - stream.scrollTop - stream.clientHeight < 160) stream.scrollTop = stream.scrollHeight;
  };
  rebuild();
  stream.scrollTop = stream.scrollHeight;
  window.halvern.listen("chat:event", (event) => {
    if (event.payload.stream_id !== streamId || event.payload.type !== "delta") return;
    text += event.payload.text;
    rebuild();
  });
  window.__bench.drawnLength = () => text.length;
}

function percentile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

async function measure(host, page, label, stored, count, mode) {
  const texts = pieces(count);
  const streamId = `bench-${label}-${Date.now()}`;
  let total = 0;
  const cumulative = texts.map((text) => (total += text.length));
  await page.evaluate(([id, sums]) => window.__bench.reset(id, sums), [streamId, cumulative]);
  await page.evaluate(mode, [streamId, stored]);
  await host.stream("chat:event", texts.map((text) => ({ stream_id: streamId, type: "delta", text })), INTERVAL_MS);
  const progress = () => page.evaluate(() => ({
    arrived: window.__bench.arrivals.length,
    painted: window.__bench.painted.filter((at) => at !== undefined).length,
  }));
  try {
    await page.waitForFunction((n) => window.__bench.painted.filter((at) => at !== undefined).length >= n && window.__bench.arrivals.length >= n,
      count, { timeout: 300_000, polling: 250 });
  } catch (error) {
    throw new Error(`${label}: ${JSON.stringify(await progress())} of ${count} pieces after the time limit`, { cause: error });
  }
  const { arrivals, painted } = await page.evaluate(() => ({ arrivals: window.__bench.arrivals, painted: window.__bench.painted }));
  const latencies = arrivals.map((at, index) => painted[index] - at).sort((a, b) => a - b);
  return { label, count, median: percentile(latencies, 0.5), p95: percentile(latencies, 0.95), max: latencies.at(-1) };
}

const host = await startHost();
const browser = await launchBrowser();
try {
  const opened = await openPage(browser, host, { reducedMotion: "no-preference" });
  const { page } = opened;
  await exposeModules(page);
  await page.evaluate((startedUp) => {
    // On a build without the conversation store the start-up stops before subscribing.
    if (!startedUp) {
      window.__app.subscribeEvents(window.halvern);
      document.querySelector("body > .banner")?.remove();
    }
  }, opened.ready.ok);
  await page.evaluate(instrument);

  const empty = conversation("Empty", []);
  const long = longConversation(STORED);
  await measure(host, page, "warm-up", empty, 300, followAsPage);
  const runs = [];
  // Interleaved, so drift of the machine falls on both sides alike.
  for (const round of [1, 2]) {
    runs.push(await measure(host, page, `empty ${round}`, empty, PIECES, followAsPage));
    runs.push(await measure(host, page, `${STORED} stored ${round}`, long, PIECES, followAsPage));
  }
  const rebuildEmpty = await measure(host, page, "rebuild, empty", empty, REBUILD_PIECES, followByRebuild);
  const rebuildLong = await measure(host, page, `rebuild, ${STORED} stored`, long, REBUILD_PIECES, followByRebuild);

  const pool = (prefix) => runs.filter((run) => run.label.startsWith(prefix));
  const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
  const reference = { median: mean(pool("empty").map((run) => run.median)), p95: mean(pool("empty").map((run) => run.p95)) };
  const loaded = { median: mean(pool(`${STORED}`).map((run) => run.median)), p95: mean(pool(`${STORED}`).map((run) => run.p95)) };

  const row = (run) => `${run.label.padEnd(24)} ${String(run.count).padStart(5)}  median ${run.median.toFixed(2).padStart(7)} ms  p95 ${run.p95.toFixed(2).padStart(7)} ms  max ${run.max.toFixed(1).padStart(7)} ms`;
  console.log(`Piece arrival to painted frame, ${INTERVAL_MS} ms between pieces (Chromium ${browser.version()})`);
  for (const run of [...runs, rebuildEmpty, rebuildLong]) console.log(row(run));
  console.log("");
  console.log(`ratio ${STORED} stored / empty (the page):       median ${(loaded.median / reference.median).toFixed(2)}  p95 ${(loaded.p95 / reference.p95).toFixed(2)}`);
  console.log(`ratio ${STORED} stored / empty (full rebuild):  median ${(rebuildLong.median / rebuildEmpty.median).toFixed(2)}  p95 ${(rebuildLong.p95 / rebuildEmpty.p95).toFixed(2)}`);
  await opened.context.close();
} finally {
  await browser.close();
  await host.stop();
}
