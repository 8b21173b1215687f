// Answers the token limit cut, end to end: the real page, the real back end through the test host,
// and the fake llama-server ending its stream with finish_reason "length".

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { artifactsDir, launchBrowser, nextFrames, openPage, send, waitForTurnEnd, withScenario } from "../harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const CHAT = ["list_providers", "list_conversations", "stream_chat", "tool_specs", "run_tool", "load_conversation"];
const CUT_NOTICE = "The answer was cut off at the token limit. Raise Max tokens in Settings for longer answers.";
const CUT_CALL = "The answer hit the token limit before its tool call was complete. Raise Max tokens in Settings and try again.";

// A stream as the server sends it: content pieces, then the finish reason, usage and the end.
function cutStream(contents) {
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({ object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  return {
    pause_ms: 20,
    pieces: [
      ...contents.map((content) => chunk({ content })),
      chunk({}, "length"),
      `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 12, completion_tokens: 64 } })}\n\n`,
      "data: [DONE]\n\n",
    ],
  };
}

// What the stream shows, block by block: who speaks, the answer's text, the notices under it.
function drawnStream(page) {
  return page.evaluate(() => [...document.querySelectorAll("#stream > .msg")].map((block) => ({
    who: block.querySelector(".msg__who")?.textContent,
    body: block.querySelector(".msg__body")?.textContent.trim() ?? null,
    cut: [...block.querySelectorAll(".msg__cut")].map((node) => node.textContent),
    error: block.querySelector(".err")?.textContent ?? null,
  })));
}

// The notice must be legible at its small size (4.5:1 against what is behind it) and sit below
// the answer's text, inside the answer's block.
async function noticePlacement(page) {
  return page.evaluate(() => {
    const notice = document.querySelector("#stream .msg__cut");
    const body = notice.closest(".msg").querySelector(".msg__body");
    const style = getComputedStyle(notice);
    const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    // Relative luminance contrast of the notice against the page behind it.
    const luminance = ([r, g, b]) => {
      const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    let back = notice;
    while (back && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(back).backgroundColor)) back = back.parentElement;
    const [a, b] = [luminance(rgb(style.color)), luminance(rgb(getComputedStyle(back ?? document.body).backgroundColor))];
    return {
      below: notice.getBoundingClientRect().top >= body.getBoundingClientRect().bottom,
      visible: notice.getBoundingClientRect().height > 0 && style.visibility !== "hidden" && style.display !== "none",
      contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05),
    };
  });
}

test("a text answer cut at the token limit keeps its text and shows the notice under it, alone of the answers, also when read back from disk", async (t) => {
  const shown = "The first chapter begins on a quiet morning, when the";
  const whole = "The story ends there.";
  await withScenario(browser, t, {
    needs: CHAT,
    fake: { turns: [cutStream(["The first chapter ", "begins on a quiet ", "morning, when the"]), { text: whole }] },
  }, async ({ host, page }) => {
    await send(page, "Tell me a long story");
    await waitForTurnEnd(page, 1);
    await send(page, "How does it end?");
    await waitForTurnEnd(page, 2);
    const expected = [
      { who: "You", body: "Tell me a long story", cut: [], error: null },
      { who: "Tirro", body: shown, cut: [CUT_NOTICE], error: null },
      { who: "You", body: "How does it end?", cut: [], error: null },
      { who: "Tirro", body: whole, cut: [], error: null },
    ];
    assert.deepEqual(await drawnStream(page), expected);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const saved = await host.invoke("load_conversation", { id });
    assert.ok(saved.ok, saved.error);
    // Only the cut answer carries the mark; the others are stored as before.
    assert.deepEqual(saved.result.messages.map(({ created_at: _, ...rest }) => rest), [
      { role: "user", content: "Tell me a long story" },
      { role: "assistant", content: shown, truncated: true },
      { role: "user", content: "How does it end?" },
      { role: "assistant", content: whole },
    ]);

    const folder = artifactsDir();
    await mkdir(folder, { recursive: true });
    await page.screenshot({ path: path.join(folder, "page-truncated-light.png") });
    const light = await noticePlacement(page);
    t.diagnostic(`light notice: ${JSON.stringify(light)}`);
    assert.ok(light.below && light.visible && light.contrast >= 4.5, JSON.stringify(light));

    // A fresh page reads the conversation from disk: the notice comes back with it, in dark too.
    const reopened = await openPage(browser, host, { colorScheme: "dark" });
    try {
      await reopened.page.locator("#stream .msg__cut").waitFor();
      assert.deepEqual(await drawnStream(reopened.page), expected);
      await nextFrames(reopened.page);
      await reopened.page.screenshot({ path: path.join(folder, "page-truncated-dark.png") });
      const dark = await noticePlacement(reopened.page);
      t.diagnostic(`dark notice: ${JSON.stringify(dark)}`);
      assert.ok(dark.below && dark.visible && dark.contrast >= 4.5, JSON.stringify(dark));
      assert.deepEqual(reopened.problems, []);
    } finally {
      await reopened.context.close();
    }
  });
});

test("a tool call the token limit cut ends the turn with the error and leaves no empty answer", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => {
      const root = path.join(host.home, "project");
      await mkdir(root, { recursive: true });
      return { tools_enabled: true, project_root: root };
    },
    fake: { turns: [cutStream(["<tool_call>", '{"name":"list_dir",', '"arguments":{"pa'])] },
  }, async ({ host, page }) => {
    await send(page, "List the folder");
    await waitForTurnEnd(page, 1);
    assert.deepEqual(await drawnStream(page), [
      { who: "You", body: "List the folder", cut: [], error: null },
      { who: "Error", body: null, cut: [], error: CUT_CALL },
    ]);
    assert.equal(await page.locator("#stream .tool").count(), 0);
    assert.equal((await page.evaluate(() => window.__halvernShim.calls.filter((call) => call.name === "run_tool"))).length, 0);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const saved = await host.invoke("load_conversation", { id });
    assert.ok(saved.ok, saved.error);
    assert.deepEqual(saved.result.messages.map((m) => [m.role, m.content]), [["user", "List the folder"]]);
    await page.screenshot({ path: path.join(artifactsDir(), "page-truncated-tool-call.png") });
  });
});
