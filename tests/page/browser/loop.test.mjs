// The conversation loop end to end: the real page, the real back end through the test host, and
// the fake llama-server on the local model's port, scripted per test.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { artifactsDir, callsNamed, launchBrowser, nextFrames, send, waitForTurnEnd, withScenario } from "../harness.mjs";
import { conversation, message } from "../fixtures.mjs";
import { presetById } from "../../../ui/assets/presets.js";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const CHAT = ["list_providers", "list_conversations", "stream_chat", "tool_specs", "run_tool"];
const ISO_STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const RESULTS_TAIL = "Continue from this. Do not repeat the call unless you need different arguments.";
const DENIED = "The user denied this tool call.";

async function stored(host, id) {
  const reply = await host.invoke("load_conversation", { id });
  assert.ok(reply.ok, reply.error);
  return reply.result;
}

// Messages without their time stamps, after checking that each has one.
function bare(messages) {
  return messages.map(({ created_at: stamp, ...rest }) => {
    assert.match(stamp, ISO_STAMP);
    return rest;
  });
}

async function makeProject(host, files) {
  const root = path.join(host.home, "project");
  await mkdir(root, { recursive: true });
  for (const [name, text] of Object.entries(files)) await writeFile(path.join(root, name), text);
  return root;
}

test("a plain answer streams in, is stored with the question, and the request is built from the settings", async (t) => {
  const answer = "Hello there, this is a **streamed** answer in several pieces.";
  await withScenario(browser, t, { needs: CHAT, fake: { turns: [{ text: answer, pause_ms: 60 }] } }, async ({ host, llama, page }) => {
    await send(page, "  What is an index?\n");
    // While it streams: the partial answer under the cursor, Stop shown, sending disabled.
    await page.waitForFunction(() => /Hello there/.test(document.querySelector("#stream .cursor")?.textContent ?? ""));
    assert.deepEqual(await page.evaluate(() => ({
      stop: document.getElementById("stop-btn").hidden,
      send: document.getElementById("send").disabled,
      composer: document.getElementById("input").value,
      complete: document.querySelector("#stream .cursor").textContent.includes("pieces."),
    })), { stop: false, send: true, composer: "", complete: false });
    await waitForTurnEnd(page, 1);

    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const saved = await stored(host, id);
    assert.equal(saved.title, "What is an index?");
    assert.deepEqual(bare(saved.messages), [
      { role: "user", content: "What is an index?" },
      { role: "assistant", content: answer },
    ]);
    const drawn = await page.evaluate(() => ({
      who: [...document.querySelectorAll("#stream .msg__who")].map((node) => node.textContent),
      strong: document.querySelector("#stream .msg--assistant strong")?.textContent,
      cursor: document.querySelectorAll("#stream .cursor").length,
      rows: [...document.querySelectorAll("#conv-list .conv-row")].map((row) => [row.className, row.textContent]),
      title: document.getElementById("conv-title").textContent,
      stop: document.getElementById("stop-btn").hidden,
      send: document.getElementById("send").disabled,
    }));
    assert.deepEqual(drawn, {
      who: ["You", "Tirro"], strong: "streamed", cursor: 0,
      rows: [["conv-row is-active", "What is an index?×"]], title: "What is an index?", stop: true, send: false,
    });

    const [{ args }] = await callsNamed(page, "stream_chat");
    assert.match(args.streamId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(args.request, {
      provider: "local", model: "tirro-code-1.7b", messages: [{ role: "user", content: "What is an index?" }],
      system: presetById("local-code").text, temperature: 0.7, max_tokens: 4096, thinking: false, tools: [],
      base_url: "http://127.0.0.1:8973/v1",
    });
    // The back end reached the fake at the local address, without a grammar (no tools offered).
    const [posted] = await llama.requests();
    assert.equal(posted.grammar, undefined);
    assert.equal(posted.messages.at(-1).content, "What is an index?");
  });
});

test("Enter sends, Shift+Enter breaks the line, and an empty composer or a running turn sends nothing", async (t) => {
  await withScenario(browser, t, { needs: CHAT, fake: { turns: [{ text: "one two three four five six seven eight", pause_ms: 80 }] } }, async ({ page }) => {
    await page.press("#input", "Enter");
    await page.fill("#input", "   ");
    await page.press("#input", "Enter");
    await page.click("#send");
    assert.equal((await callsNamed(page, "stream_chat")).length, 0);
    assert.equal(await page.evaluate(() => window.__app.pageState.conversation.messages.length), 0);

    await page.fill("#input", "first line");
    await page.press("#input", "Shift+Enter");
    await page.type("#input", "second line");
    assert.equal(await page.inputValue("#input"), "first line\nsecond line");
    assert.equal((await callsNamed(page, "stream_chat")).length, 0);
    await page.press("#input", "Enter");
    await page.waitForFunction(() => window.__app.pageState.streaming);
    await send(page, "while it runs");
    assert.equal(await page.inputValue("#input"), "while it runs");
    await waitForTurnEnd(page, 1);
    assert.equal((await callsNamed(page, "stream_chat")).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__app.pageState.conversation.messages.map((m) => m.content)),
      ["first line\nsecond line", "one two three four five six seven eight"]);
  });
});

test("two tool calls, one always allowed and one denied, store the record, the results and the continuation", async (t) => {
  // Longer than the cut, with a character outside the basic plane straddling it.
  const notes = `${"n".repeat(7999)}😀 and the rest of the notes\n`;
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => ({ tools_enabled: true, auto_approve: ["read_file"], project_root: await makeProject(host, { "notes.txt": notes }) }),
    fake: {
      turns: [
        { text: "Let me look.", tool_calls: [{ name: "read_file", arguments: '{"path":"notes.txt"}' }, { name: "list_dir", arguments: '{"path":"."}' }] },
        { text: "Your notes are mostly the letter n." },
      ],
    },
  }, async ({ host, llama, page }) => {
    await send(page, "Summarise my notes");
    const card = page.locator("#stream > .tool--approval");
    await card.waitFor();
    // The allowed call ran before the card came up; the card shows the waiting call.
    assert.deepEqual((await callsNamed(page, "run_tool")).map((call) => call.args), [{ name: "read_file", arguments: { path: "notes.txt" } }]);
    assert.deepEqual(await card.evaluate((node) => ({
      name: node.querySelector(".tool__head > .tool__name").textContent,
      args: node.querySelector(".tool__args").textContent,
      buttons: [...node.querySelectorAll("button[data-decision]")].map((button) => button.textContent),
    })), { name: "list_dir", args: 'path"."', buttons: ["Allow once", "Deny", "Always allow", "Never allow"] });
    await mkdir(artifactsDir(), { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir(), "page-approval.png") });
    await card.getByRole("button", { name: "Deny" }).click();
    await waitForTurnEnd(page, 2);

    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const results = [
      { name: "read_file", arguments: '{"path":"notes.txt"}', output: notes, ok: true },
      { name: "list_dir", arguments: '{"path":"."}', output: DENIED, ok: false },
    ];
    const resultsText = `Tool results:\n\nTool \`read_file\` returned:\n\n${"n".repeat(7999)}\n\nTool \`list_dir\` failed:\n\n${DENIED}\n\n${RESULTS_TAIL}`;
    assert.deepEqual(bare((await stored(host, id)).messages), [
      { role: "user", content: "Summarise my notes" },
      { role: "assistant", content: "Let me look." },
      { role: "assistant", content: "", tool_calls: results },
      { role: "tool", content: resultsText },
      { role: "assistant", content: "Your notes are mostly the letter n." },
    ]);

    // The continuation carries the record as an empty assistant message and the results as the user.
    const requests = (await callsNamed(page, "stream_chat")).map((call) => call.args.request);
    assert.equal(requests[0].tools.length, 7);
    assert.deepEqual(requests[1].messages, [
      { role: "user", content: "Summarise my notes" },
      { role: "assistant", content: "Let me look." },
      { role: "assistant", content: "" },
      { role: "user", content: resultsText },
    ]);
    assert.ok((await llama.requests()).every((body) => typeof body.grammar === "string"));

    // Drawn: the record's two cards with their badges, no approval card left.
    assert.deepEqual(await page.evaluate(() => ({
      cards: [...document.querySelectorAll("#stream .tool")].map((node) => [node.querySelector(".tool__name").textContent, node.querySelector(".badge").textContent]),
      approvals: document.querySelectorAll("#stream .tool--approval").length,
    })), { cards: [["read_file", "ok"], ["list_dir", "failed"]], approvals: 0 });
  });
});

test("Always allow for the whole tool stores it at once, takes one decision, and lets the next call of the tool run without a card", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => ({ tools_enabled: true, project_root: await makeProject(host, { "a.txt": "alpha\n" }) }),
    fake: {
      turns: [
        { tool_calls: [{ name: "list_dir", arguments: '{"path":"."}' }, { name: "list_dir", arguments: "{}" }] },
        { text: "Two listings." },
      ],
    },
  }, async ({ host, page }) => {
    await page.evaluate(() => {
      window.__approvalCards = 0;
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) if (node.classList?.contains("tool--approval")) window.__approvalCards += 1;
        }
      }).observe(document.getElementById("stream"), { childList: true });
    });
    await send(page, "List it twice");
    await page.locator("#stream > .tool--approval").waitFor();
    await page.locator("#stream > .tool--approval select").selectOption({ label: "every list_dir call" });
    // Clicks in a row on one card: the first decides, the choices go dead at once.
    const disabled = await page.evaluate(() => {
      const card = document.querySelector("#stream > .tool--approval");
      const button = (label) => [...card.querySelectorAll("button")].find((node) => node.textContent === label);
      const [once, deny, always, never] = ["Allow once", "Deny", "Always allow", "Never allow"].map(button);
      always.click();
      deny.click();
      never.click();
      once.click();
      return [once.disabled, deny.disabled, always.disabled, never.disabled, card.querySelector("select").disabled];
    });
    assert.deepEqual(disabled, [true, true, true, true, true]);
    await waitForTurnEnd(page, 2);

    assert.deepEqual((await host.invoke("get_settings")).result.auto_approve, ["list_dir"]);
    assert.equal(await page.evaluate(() => window.__approvalCards), 1);
    const calls = (await page.evaluate(() => window.__halvernShim.calls))
      .filter((call) => ["set_settings", "add_grant", "run_tool"].includes(call.name));
    assert.deepEqual(calls.map((call) => call.name), ["add_grant", "run_tool", "run_tool"]);
    assert.deepEqual(calls[0].args, { tool: "list_dir", kind: "allow", pattern: {}, conversation: await page.evaluate(() => window.__app.pageState.conversation.id) });
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const record = (await stored(host, id)).messages.find((entry) => entry.tool_calls);
    assert.deepEqual(record.tool_calls.map((call) => [call.name, call.arguments, call.output, call.ok]), [
      ["list_dir", '{"path":"."}', "file          6  a.txt", true],
      ["list_dir", "{}", "file          6  a.txt", true],
    ]);
  });
});

test("arguments that are not JSON are not run; blank arguments run with an empty object", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => ({ tools_enabled: true, auto_approve: ["read_file", "list_dir"], project_root: await makeProject(host, { "b.txt": "beta\n" }) }),
    fake: {
      turns: [
        { tool_calls: [{ name: "read_file", arguments: "{" }, { name: "list_dir", arguments: "  " }] },
        { text: "Done." },
      ],
    },
  }, async ({ host, page }) => {
    await send(page, "Go");
    await waitForTurnEnd(page, 2);
    assert.deepEqual((await callsNamed(page, "run_tool")).map((call) => call.args), [{ name: "list_dir", arguments: {} }]);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const messages = (await stored(host, id)).messages;
    assert.deepEqual(messages.find((entry) => entry.tool_calls).tool_calls, [
      { name: "read_file", arguments: "{", output: "The arguments were not valid JSON, so the call was not run.", ok: false },
      { name: "list_dir", arguments: "  ", output: "file          5  b.txt", ok: true },
    ]);
    assert.equal(messages.find((entry) => entry.role === "tool").content,
      "Tool results:\n\nTool `read_file` failed:\n\nThe arguments were not valid JSON, so the call was not run.\n\n" +
      `Tool \`list_dir\` returned:\n\nfile          5  b.txt\n\n${RESULTS_TAIL}`);
  });
});

test("Stop cancels the stream, drops the partial answer and ignores the stream's later events", async (t) => {
  const long = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ");
  await withScenario(browser, t, { needs: CHAT, fake: { turns: [{ text: long, pause_ms: 50 }] } }, async ({ host, page }) => {
    await send(page, "Tell me a long story");
    await page.waitForFunction(() => /word3/.test(document.querySelector("#stream .cursor")?.textContent ?? ""));
    const streamId = await page.evaluate(() => window.__app.pageState.streamId);
    await page.click("#stop-btn");
    await waitForTurnEnd(page, 1);
    assert.deepEqual((await callsNamed(page, "cancel_stream")).map((call) => call.args), [{ streamId }]);

    // A late piece, answer end and error of the stopped stream change nothing.
    await host.emit([
      { event: "chat:event", payload: { stream_id: streamId, type: "delta", text: "late" } },
      { event: "chat:event", payload: { stream_id: streamId, type: "done" } },
      { event: "chat:event", payload: { stream_id: streamId, type: "error", message: "late error" } },
    ]);
    await page.waitForTimeout(300);
    await nextFrames(page);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    assert.deepEqual(await page.evaluate(() => ({
      notice: document.querySelector("#stream .err")?.textContent,
      pending: window.__app.pageState.pending,
      cursor: document.querySelectorAll("#stream .cursor").length,
      messages: window.__app.pageState.conversation.messages.map((entry) => entry.role),
      stop: document.getElementById("stop-btn").hidden,
      send: document.getElementById("send").disabled,
    })), { notice: "Stopped.", pending: null, cursor: 0, messages: ["user"], stop: true, send: false });
    assert.deepEqual(bare((await stored(host, id)).messages), [{ role: "user", content: "Tell me a long story" }]);
  });
});

test("Stop while a call waits for its decision abandons the batch and keeps the answer already given", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => ({ tools_enabled: true, project_root: await makeProject(host, {}) }),
    fake: { turns: [{ text: "I will list the folder.", tool_calls: [{ name: "list_dir", arguments: "{}" }] }] },
  }, async ({ host, page }) => {
    await send(page, "List it");
    await page.locator("#stream > .tool--approval").waitFor();
    await page.click("#stop-btn");
    await waitForTurnEnd(page, 1);
    assert.deepEqual(await page.evaluate(() => ({
      notice: document.querySelector("#stream .err")?.textContent,
      approvals: document.querySelectorAll("#stream .tool--approval").length,
    })), { notice: "Stopped.", approvals: 0 });
    assert.equal((await callsNamed(page, "run_tool")).length, 0);
    // Saved, so that leaving the conversation does not lose the answer shown.
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    assert.deepEqual(bare((await stored(host, id)).messages), [
      { role: "user", content: "List it" },
      { role: "assistant", content: "I will list the folder." },
    ]);
  });
});

test("unchecking Tools drops the calls announced so far in the running request", async (t) => {
  const call = '<tool_call>{"name":"list_dir","arguments":{}}</tool_call>';
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => ({ tools_enabled: true, project_root: await makeProject(host, {}) }),
    fake: { turns: [{ text: `${call} ${"and more text the grammar drops ".repeat(4)}`, pause_ms: 60 }] },
  }, async ({ host, page }) => {
    await send(page, "List it");
    await page.waitForFunction(() => window.__app.pageState.queuedTools.length === 1);
    await page.uncheck("#tools-toggle");
    await waitForTurnEnd(page, 1);
    assert.equal(await page.locator("#stream .tool").count(), 0);
    assert.equal((await host.invoke("get_settings")).result.tools_enabled, false);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    assert.deepEqual(bare((await stored(host, id)).messages), [{ role: "user", content: "List it" }]);
  });
});

test("deleting the conversation of a running turn ends the turn and does not save it back", async (t) => {
  const long = Array.from({ length: 40 }, (_, i) => `w${i}`).join(" ");
  await withScenario(browser, t, { needs: CHAT, shim: { dialogAnswers: { ask: true } }, fake: { turns: [{ text: long, pause_ms: 40 }] } }, async ({ host, page }) => {
    await send(page, "Doomed question");
    await page.waitForFunction(() => /w3/.test(document.querySelector("#stream .cursor")?.textContent ?? ""));
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const streamId = await page.evaluate(() => window.__app.pageState.streamId);
    await page.click(`#conv-list .conv-row[data-id="${id}"] .conv__delete`);
    await waitForTurnEnd(page, 1);
    assert.deepEqual((await callsNamed(page, "cancel_stream")).map((entry) => entry.args), [{ streamId }]);
    await page.waitForTimeout(2000);
    assert.equal((await host.invoke("load_conversation", { id })).ok, false);
    assert.deepEqual(await page.evaluate(() => ({
      rows: document.querySelectorAll("#conv-list .conv").length,
      title: document.getElementById("conv-title").textContent,
      saves: window.__halvernShim.calls.filter((entry) => entry.name === "save_conversation").length,
    })), { rows: 0, title: "New conversation", saves: 1 });
  });
});

test("an error event ends the turn with its message and drops the partial answer", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    fake: { turns: [{ status: 500, pieces: ['{"error":{"message":"the model crashed"}}'] }] },
  }, async ({ host, page }) => {
    await send(page, "Hello?");
    await waitForTurnEnd(page, 1);
    const expected = "The provider had a server error (500). This is not your configuration.\n\nthe model crashed";
    assert.equal(await page.locator("#stream > .msg:last-child .err").textContent(), expected);
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    assert.deepEqual(bare((await stored(host, id)).messages), [{ role: "user", content: "Hello?" }]);
  });
});

test("a cloud provider without a saved key gets the notice; nothing is sent or stored", async (t) => {
  await withScenario(browser, t, {
    needs: [...CHAT, "key_status"],
    privateKeyring: true,
    settings: { provider: "openai", model: "gpt-4.1" },
  }, async ({ page }) => {
    await send(page, "Hello cloud");
    await page.locator("#stream .err").waitFor();
    assert.deepEqual(await page.evaluate(() => ({
      notice: document.querySelector("#stream .err").textContent,
      composer: document.getElementById("input").value,
      messages: window.__app.pageState.conversation.messages.length,
      calls: window.__halvernShim.calls.map((call) => call.name).filter((name) => ["key_status", "save_conversation", "stream_chat"].includes(name)),
    })), {
      notice: "No API key saved for OpenAI. Open Settings to add one, or switch to the local model.",
      composer: "Hello cloud", messages: 0, calls: ["key_status"],
    });
  });
});

test("a turn stays with its conversation while the user starts another and switches away and back", async (t) => {
  const other = conversation("Stored elsewhere", [message("user", "An older question"), message("assistant", "An older answer")], "2025-01-01T00:00:00.000Z");
  await withScenario(browser, t, {
    needs: CHAT,
    conversations: [other],
    settings: async (host) => ({ tools_enabled: true, project_root: await makeProject(host, { "c.txt": "gamma\n" }) }),
    fake: {
      turns: [
        { text: "Checking the folder.", tool_calls: [{ name: "list_dir", arguments: '{"path":"."}' }], pause_ms: 20 },
        { text: "It holds one file named c.txt and nothing else at all.", pause_ms: 60 },
      ],
    },
  }, async ({ host, page }) => {
    await page.click("#new-chat");
    await send(page, "What is in the folder?");
    await page.locator("#stream > .tool--approval").waitFor();
    const turnId = await page.evaluate(() => window.__app.pageState.conversation.id);

    // A new conversation while the call waits: the card stays with its own conversation.
    await page.click("#new-chat");
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("#stream > *").length, document.getElementById("empty").hidden]), [0, false]);
    await page.click(`#conv-list .conv-row[data-id="${other.id}"] .conv`);
    await page.waitForFunction(() => document.getElementById("conv-title").textContent === "Stored elsewhere");
    assert.equal(await page.locator("#stream .tool--approval").count(), 0);

    // Back to the turn's conversation: the waiting card is there again.
    await page.click(`#conv-list .conv-row[data-id="${turnId}"] .conv`);
    await page.locator("#stream > .tool--approval").getByRole("button", { name: "Allow once" }).click();
    await page.waitForFunction(() => /It holds/.test(document.querySelector("#stream .cursor")?.textContent ?? ""));
    // Away again while the continuation streams: the other conversation shows no pending answer.
    await page.click(`#conv-list .conv-row[data-id="${other.id}"] .conv`);
    await page.waitForFunction(() => document.getElementById("conv-title").textContent === "Stored elsewhere");
    assert.equal(await page.locator("#stream .cursor").count(), 0);
    await waitForTurnEnd(page, 2);

    assert.deepEqual(bare((await stored(host, turnId)).messages).map((entry) => [entry.role, entry.content, entry.tool_calls?.map((call) => call.output)]), [
      ["user", "What is in the folder?", undefined],
      ["assistant", "Checking the folder.", undefined],
      ["assistant", "", ["file          6  c.txt"]],
      ["tool", `Tool results:\n\nTool \`list_dir\` returned:\n\nfile          6  c.txt\n\n${RESULTS_TAIL}`, undefined],
      ["assistant", "It holds one file named c.txt and nothing else at all.", undefined],
    ]);
    assert.deepEqual((await stored(host, other.id)).messages, other.messages);
    assert.deepEqual(await page.evaluate(() => ({
      title: document.getElementById("conv-title").textContent,
      bodies: [...document.querySelectorAll("#stream .msg__body")].map((node) => node.textContent),
      active: document.querySelector("#conv-list .is-active .conv").textContent,
    })), { title: "Stored elsewhere", bodies: ["An older question", "An older answer"], active: "Stored elsewhere" });
  });
});

test("deleting asks with the native dialog, falls back to the web view's box, and reports a failure", async (t) => {
  const first = conversation("First to go", [message("user", "one")], "2025-02-03T00:00:00.000Z");
  const second = conversation("Second to go", [message("user", "two")], "2025-02-02T00:00:00.000Z");
  const third = conversation("Stays", [message("user", "three")], "2025-02-01T00:00:00.000Z");
  await withScenario(browser, t, { needs: CHAT, conversations: [first, second, third], shim: { dialogAnswers: { ask: false } } }, async ({ host, page }) => {
    const rows = () => page.$$eval("#conv-list .conv", (nodes) => nodes.map((node) => node.textContent));
    const deleteRow = (id) => page.click(`#conv-list .conv-row[data-id="${id}"] .conv__delete`);
    const dialogs = () => page.evaluate(() => window.__halvernShim.dialogs);

    await deleteRow(first.id);
    await page.waitForFunction(() => window.__halvernShim.dialogs.length === 1);
    assert.deepEqual(await dialogs(), [{
      type: "ask", message: "Delete “First to go”? This cannot be undone.", title: "Delete conversation", kind: "warning",
      okLabel: "Delete", cancelLabel: "Cancel",
    }]);
    assert.deepEqual(await rows(), ["First to go", "Second to go", "Stays"]);
    assert.ok((await host.invoke("load_conversation", { id: first.id })).ok);
    // The delete button did not also open the row.
    assert.equal((await callsNamed(page, "load_conversation")).length, 0);

    await page.evaluate(() => { window.__halvernShimConfig.dialogAnswers = { ask: true }; });
    await deleteRow(first.id);
    await page.waitForFunction(() => document.querySelectorAll("#conv-list .conv").length === 2);
    assert.equal((await host.invoke("load_conversation", { id: first.id })).ok, false);
    assert.deepEqual(await page.evaluate(() => ({
      title: document.getElementById("conv-title").textContent,
      empty: !document.getElementById("empty").hidden,
      messages: window.__app.pageState.conversation.messages.length,
    })), { title: "New conversation", empty: true, messages: 0 });

    // The native dialog cannot be shown: the web view's confirmation box asks the same.
    await page.evaluate(() => {
      window.__halvernShimConfig.dialogFailures = { ask: "no dialog service" };
      window.__halvernShimConfig.dialogAnswers = { confirm: true };
    });
    await deleteRow(second.id);
    await page.waitForFunction(() => document.querySelectorAll("#conv-list .conv").length === 1);
    assert.deepEqual((await dialogs()).slice(-1), [{ type: "confirm", message: "Delete “Second to go”? This cannot be undone." }]);

    await page.evaluate(() => { window.__halvernShimConfig.failCommands = { delete_conversation: "cannot delete Stays: Permission denied" }; });
    await deleteRow(third.id);
    await page.locator("#stream .err").waitFor();
    assert.equal(await page.locator("#stream .err").textContent(), "Could not delete the conversation: cannot delete Stays: Permission denied");
    assert.deepEqual(await rows(), ["Stays"]);
  });
});

test("search runs on every input, an empty field lists everything, and a save brings the full list back", async (t) => {
  const stored1 = conversation("Nginx log parsing", [message("user", "parse a line")], "2025-04-03T00:00:00.000Z");
  const stored2 = conversation("Database indexes", [message("user", "What does an NGINX proxy do?")], "2025-04-02T00:00:00.000Z");
  const stored3 = conversation("Gardening", [message("user", "tomatoes")], "2025-04-01T00:00:00.000Z");
  await withScenario(browser, t, {
    needs: [...CHAT, "search_conversations"],
    conversations: [stored1, stored2, stored3],
    fake: { turns: [{ text: "Plant them deep." }] },
  }, async ({ page }) => {
    const rows = () => page.$$eval("#conv-list .conv", (nodes) => nodes.map((node) => node.textContent));
    await page.type("#conv-search", " NGINX ");
    await page.waitForFunction(() => window.__halvernShim.calls.filter((call) => call.name === "search_conversations").length === 7);
    await page.waitForFunction(() => document.querySelectorAll("#conv-list .conv").length === 2);
    assert.deepEqual(await rows(), ["Nginx log parsing", "Database indexes"]);
    assert.deepEqual((await callsNamed(page, "search_conversations")).map((call) => call.args.query), [" ", " N", " NG", " NGI", " NGIN", " NGINX", " NGINX "]);

    await page.fill("#conv-search", "");
    await page.waitForFunction(() => document.querySelectorAll("#conv-list .conv").length === 3);

    await page.fill("#conv-search", "tomatoes");
    await page.waitForFunction(() => document.querySelectorAll("#conv-list .conv").length === 1);
    await page.click("#conv-list .conv");
    await page.waitForFunction(() => document.getElementById("conv-title").textContent === "Gardening");
    await send(page, "How deep?");
    await waitForTurnEnd(page, 1);
    assert.deepEqual(await rows(), ["Gardening", "Nginx log parsing", "Database indexes"]);
    assert.equal(await page.inputValue("#conv-search"), "tomatoes");

    await page.evaluate(() => { window.__halvernShimConfig.failCommands = { search_conversations: "cannot list the folder" }; });
    await page.type("#conv-search", "x");
    await page.locator("#stream .err").waitFor();
    assert.equal(await page.locator("#stream .err").textContent(), "Could not search the conversations: cannot list the folder");
  });
});

test("the toggles save the settings and steer the next request", async (t) => {
  const custom = "Answer in one sentence.";
  await withScenario(browser, t, { needs: CHAT, settings: { system_prompt: custom }, fake: { turns: [{ text: "Sure." }] } }, async ({ host, page }) => {
    await page.check("#thinking-toggle");
    await page.check("#tools-toggle");
    await page.waitForFunction(() => window.__halvernShim.calls.filter((call) => call.name === "set_settings").length === 2);
    const settings = (await host.invoke("get_settings")).result;
    assert.deepEqual([settings.thinking, settings.tools_enabled], [true, true]);
    await send(page, "Hi");
    await waitForTurnEnd(page, 1);
    const [{ args: { request } }] = await callsNamed(page, "stream_chat");
    assert.deepEqual([request.thinking, request.tools.map((tool) => tool.name), request.system],
      [true, ["read_file", "write_file", "list_dir", "search_project", "run_command", "web_fetch", "web_search"], custom]);

    await page.evaluate(() => { window.__halvernShimConfig.failCommands = { set_settings: "cannot write settings.json: Read-only file system" }; });
    await page.uncheck("#thinking-toggle");
    await page.locator("#stream .err").waitFor();
    assert.equal(await page.locator("#stream .err").textContent(), "Could not save the settings: cannot write settings.json: Read-only file system");
    assert.equal((await host.invoke("get_settings")).result.thinking, true);
  });
});

test("failures the back end reports on saving and opening are shown as the notice", async (t) => {
  const other = conversation("Unreadable", [message("user", "x")], "2025-01-01T00:00:00.000Z");
  await withScenario(browser, t, {
    needs: CHAT,
    conversations: [other],
    shim: { failCommands: { save_conversation: "cannot write /data/x.json: No space left on device", load_conversation: "conversation x is corrupt: bad" } },
  }, async ({ page }) => {
    await page.click("#new-chat");
    await send(page, "Will this be kept?");
    await page.locator("#stream .err").waitFor();
    assert.deepEqual(await page.evaluate(() => ({
      notice: document.querySelector("#stream .err").textContent,
      shown: [...document.querySelectorAll("#stream .msg__body")].map((node) => node.textContent),
      streams: window.__halvernShim.calls.filter((call) => call.name === "stream_chat").length,
      send: document.getElementById("send").disabled,
    })), { notice: "Could not save the conversation: cannot write /data/x.json: No space left on device", shown: ["Will this be kept?"], streams: 0, send: false });

    await page.click(`#conv-list .conv-row[data-id="${other.id}"] .conv`);
    await page.waitForFunction(() => /Could not open/.test(document.querySelector("#stream .err")?.textContent ?? ""));
    assert.equal(await page.locator("#stream .err").textContent(), "Could not open the conversation: conversation x is corrupt: bad");
  });
});

test("after a start-up failure, Retry runs the start-up again", async (t) => {
  const stored1 = conversation("Back again", [message("user", "hello")]);
  await withScenario(browser, t, { needs: CHAT, conversations: [stored1], shim: { failCommands: { list_conversations: "cannot list the folder: Permission denied" } } }, async ({ page, opened }) => {
    assert.equal(opened.ready.ok, false);
    const banner = page.locator("body > .banner");
    assert.equal(await banner.locator(".banner__text").textContent(),
      "Halvern could not reach its own backend: cannot list the folder: Permission denied. If this is a development build, check permissions/main.json.");
    await page.evaluate(() => { window.__halvernShimConfig.failCommands = {}; });
    await banner.getByRole("button", { name: "Retry" }).click();
    await page.waitForFunction(() => window.__halvernShim.ready.length === 2);
    assert.deepEqual(await page.evaluate(() => ({
      ready: window.__halvernShim.ready[1],
      banners: document.querySelectorAll(".banner").length,
      title: document.getElementById("conv-title").textContent,
      rows: document.querySelectorAll("#conv-list .conv").length,
    })), { ready: { ok: true, error: null }, banners: 0, title: "Back again", rows: 1 });
  });
});
