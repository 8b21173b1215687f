// Start-up against the real back end with conversations stored on disk, and screenshots of the
// page in light and dark appearance for people to look at (saved under the build folder).

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { NEEDS_STORE, artifactsDir, exposeModules, launchBrowser, nextFrames, openPage, startHost } from "../harness.mjs";
import { conversation, longConversation, message, sampleConversation } from "../fixtures.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function withHost(body) {
  const host = await startHost();
  try {
    await body(host);
  } finally {
    await host.stop();
  }
}

const STORED = [
  conversation("Older question", [message("user", "What is a B-tree?")], "2025-03-01T08:00:00.000Z"),
  sampleConversation("Parse an nginx log line", "2025-03-02T09:30:00.000Z"),
  conversation("Same day, earlier", [message("user", "Hello")], "2025-03-02T09:29:59.999Z"),
];

test("start-up lists the stored conversations, newest first, and opens the newest", async (t) => {
  await withHost(async (host) => {
    if (!host.has("list_providers", "list_conversations")) return t.skip(NEEDS_STORE);
    await host.seedConversations(STORED);
    await host.invoke("set_settings", { settings: { ...(await host.invoke("get_settings")).result, thinking: true, model: "chip-model" } });
    const { page, problems, ready, context } = await openPage(browser, host);
    try {
      assert.deepEqual(ready, { ok: true, error: null });
      const drawn = await page.evaluate(() => ({
        rows: [...document.querySelectorAll("#conv-list > .conv-row")].map((row) => [row.className, row.querySelector(".conv").textContent]),
        title: document.getElementById("conv-title").textContent,
        chip: document.getElementById("model-chip").textContent,
        thinking: document.getElementById("thinking-toggle").checked,
        tools: document.getElementById("tools-toggle").checked,
        who: [...document.querySelectorAll("#stream > .msg > .msg__who")].map((node) => node.textContent),
        emptyHidden: document.getElementById("empty").hidden,
        banner: document.querySelectorAll(".banner").length,
      }));
      assert.deepEqual(drawn, {
        rows: [
          ["conv-row is-active", "Parse an nginx log line"],
          ["conv-row", "Same day, earlier"],
          ["conv-row", "Older question"],
        ],
        title: "Parse an nginx log line",
        chip: "chip-model",
        thinking: true,
        tools: false,
        who: ["You", "Tirro", "You", "Tirro", "Tirro"],
        emptyHidden: true,
        banner: 0,
      });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

test("start-up with nothing stored opens a new conversation and shows the empty state", async (t) => {
  await withHost(async (host) => {
    if (!host.has("list_providers", "list_conversations")) return t.skip(NEEDS_STORE);
    const { page, problems, ready, context } = await openPage(browser, host);
    try {
      assert.deepEqual(ready, { ok: true, error: null });
      assert.deepEqual(await page.evaluate(() => ({
        rows: document.querySelectorAll("#conv-list > *").length,
        title: document.getElementById("conv-title").textContent,
        empty: getComputedStyle(document.getElementById("empty")).display !== "none",
        drawn: document.getElementById("stream").childElementCount,
      })), { rows: 0, title: "New conversation", empty: true, drawn: 0 });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// Opens the page showing `stored` (newest first), through the real start-up where this build has
// the conversation store, else by giving the page the same state the start-up would have made.
async function openShowing(host, stored, options) {
  await host.seedConversations(stored);
  const opened = await openPage(browser, host, options);
  await exposeModules(opened.page);
  if (!opened.ready.ok) {
    await opened.page.evaluate(async (conversations) => {
      document.querySelector("body > .banner")?.remove();
      const state = window.__app.pageState;
      state.settings = await window.halvern.invoke("get_settings");
      state.conversations = conversations;
      state.conversation = conversations[0] ?? { id: "new", title: "New conversation", messages: [] };
      window.__app.redrawList();
      window.__app.redrawStream();
    }, [...stored].sort((a, b) => (a.updated_at < b.updated_at ? 1 : -1)));
  }
  return opened;
}

test("screenshots in light and dark appearance", async () => {
  const folder = artifactsDir();
  await mkdir(folder, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await withHost(async (host) => {
      const { page, context } = await openShowing(host, STORED, { colorScheme: scheme });
      try {
        // A conversation in the middle of an answer, read from the bottom.
        await page.evaluate(() => {
          Object.assign(window.__app.pageState, {
            pending: { text: "The sample line parses. Next I would check the **time stamp**:\n1. split off the zone\n2. parse with `strptime`", thinking: "The user wants the tests to pass too." },
          });
          window.__app.redrawStream();
          window.__render.scrollToBottom(true);
        });
        await page.hover("#conv-list > .conv-row:nth-child(2)");
        await nextFrames(page);
        assert.ok(await page.evaluate(() => {
          const stream = document.getElementById("stream");
          return stream.scrollHeight - stream.clientHeight - stream.scrollTop < 1 && stream.lastElementChild.querySelector(".cursor") !== null;
        }));
        await page.screenshot({ path: path.join(folder, `page-${scheme}.png`) });

        // The top of the same conversation: the question, thinking, code and lists.
        await page.evaluate(() => { document.getElementById("stream").scrollTop = 0; });
        await nextFrames(page);
        await page.screenshot({ path: path.join(folder, `page-top-${scheme}.png`) });

        // A notice after a failed request, with the sidebar hidden.
        await page.evaluate(() => {
          Object.assign(window.__app.pageState, { pending: null, error: "No API key saved for OpenAI. Open Settings to add one, or switch to the local model." });
          window.__app.redrawStream();
          window.__render.scrollToBottom(true);
          document.getElementById("sidebar").classList.add("is-hidden");
        });
        await nextFrames(page);
        assert.equal(await page.locator("#stream > .msg:last-child .err").textContent(), "No API key saved for OpenAI. Open Settings to add one, or switch to the local model.");
        await page.screenshot({ path: path.join(folder, `page-notice-${scheme}.png`) });

        // The settings dialog over the page, filled from the settings (the sidebar is hidden here).
        await page.evaluate(() => document.getElementById("open-settings").click());
        await page.waitForFunction(() => document.getElementById("settings-modal").open);
        await page.evaluate(() => Promise.all(document.getElementById("settings-modal").getAnimations().map((animation) => animation.finished)));
        await nextFrames(page);
        assert.ok(await page.locator("#settings-modal").isVisible());
        await page.screenshot({ path: path.join(folder, `page-settings-${scheme}.png`) });
      } finally {
        await context.close();
      }
    });
    await withHost(async (host) => {
      const { page, context } = await openShowing(host, [], { colorScheme: scheme });
      try {
        await page.fill("#input", "Explain what a database index is,\nto someone who has never programmed.");
        await page.focus("#input");
        await page.evaluate(() => window.__render.showBanner("Halvern could not reach its own backend: command list_conversations is not allowed for window main (see permissions/main.json). If this is a development build, check permissions/main.json."));
        assert.ok(await page.locator("#empty").isVisible());
        assert.equal(await page.evaluate(() => document.body.firstElementChild.className), "banner");
        await page.screenshot({ path: path.join(folder, `page-empty-${scheme}.png`) });
      } finally {
        await context.close();
      }
    });
  }
});

test("a conversation opens at its end, at start-up and when switched to", async (t) => {
  await withHost(async (host) => {
    if (!host.has("list_providers", "list_conversations")) return t.skip(NEEDS_STORE);
    const newest = longConversation(120);
    const older = { ...longConversation(80), id: "older-long", title: "Older long", updated_at: "2025-01-01T00:00:00.000Z" };
    await host.seedConversations([newest, older]);
    const { page, problems, context } = await openPage(browser, host, { reducedMotion: "no-preference" });
    try {
      // A wait that runs out says where the stream stood, so a failure elsewhere can be read.
      const atEnd = async (when) => {
        try {
          await page.waitForFunction(() => {
            const stream = document.getElementById("stream");
            return stream.scrollHeight > 3 * stream.clientHeight && stream.scrollHeight - stream.scrollTop - stream.clientHeight < 1;
          }, null, { timeout: 20000 });
        } catch (error) {
          const stood = await page.evaluate(() => {
            const stream = document.getElementById("stream");
            return { scrollHeight: stream.scrollHeight, clientHeight: stream.clientHeight, scrollTop: stream.scrollTop, title: document.getElementById("conv-title").textContent };
          });
          assert.fail(`not at the end ${when}: ${JSON.stringify(stood)} (${error.message.split("\n")[0]})`);
        }
      };
      await atEnd("at start-up");
      await page.evaluate(() => { document.getElementById("stream").scrollTop = 0; });
      await page.click('#conv-list .conv-row[data-id="older-long"] .conv');
      await page.waitForFunction(() => document.getElementById("conv-title").textContent === "Older long");
      await atEnd("after switching");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
