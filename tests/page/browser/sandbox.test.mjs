// What a command may do where it runs: the state line of its approval card and of its tool card,
// the network allowed for one call, a sandbox that cannot be made, and the setting that turns the
// sandbox off with the top bar's warning. The real page against the real back end; where a test
// needs a given answer from sandbox_status, the shim gives it.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { artifactsDir, callsNamed, exposeModules, launchBrowser, send, waitForTurnEnd, withScenario } from "../harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const CHAT = ["list_providers", "list_conversations", "stream_chat", "tool_specs", "run_tool", "sandbox_status"];
const BASE = ["list_providers", "list_conversations", "tool_specs", "sandbox_status"];

// The back end's own texts.
const CLOSED = "Sandboxed: no network, writes only in the project";
const NETWORK = "Sandboxed: network allowed, writes only in the project";
const OPEN = "Not sandboxed: runs with your full access";
const ENABLE = "Install the package bubblewrap (sudo apt install bubblewrap) and make sure the kernel lets users create " +
  "namespaces (sysctl kernel.unprivileged_userns_clone=1; on Ubuntu also kernel.apparmor_restrict_unprivileged_userns=0). " +
  'Or turn on "Run commands without a sandbox" in Settings.';
const MISSING = `Commands will not run: bubblewrap (bwrap), which runs commands in a sandbox, is not installed. ${ENABLE}`;
const FAILED = `Commands will not run: the sandbox could not be created (setting up uid map: Permission denied). ${ENABLE}`;

const WITH_NETWORK = ["Allow once", "Allow network for this call", "Deny", "Always allow", "Never allow"];
const WITHOUT_NETWORK = ["Allow once", "Deny", "Always allow", "Never allow"];

// sandbox_status answered by the shim, one answer without the network and one with it.
const statusAnswers = (closed, network = closed) => ({
  sandbox_status: [{ when: { network: false }, result: closed }, { when: { network: true }, result: network }],
});
const SANDBOXED = statusAnswers({ sandboxed: true, text: CLOSED }, { sandboxed: true, text: NETWORK });

const command = (program, args = []) => ({ name: "run_command", arguments: JSON.stringify({ program, args }) });

async function projectSettings(host, extra = {}) {
  const root = path.join(host.home, "project");
  await mkdir(root, { recursive: true });
  return { tools_enabled: true, project_root: root, ...extra };
}

// What a card says about the box: its state line as [text, class], its warning, its buttons.
function readCard(locator) {
  return locator.evaluate((card) => {
    const line = card.querySelector(":scope > .tool__sandbox");
    return {
      line: line ? [line.textContent, line.className] : null,
      warning: card.querySelector(":scope > .tool__unavailable")?.textContent ?? null,
      buttons: [...card.querySelectorAll("button[data-decision]")].map((button) => button.textContent),
    };
  });
}

// The state lines of the tool cards in the stream, in order.
const toolCardLines = (page) => page.evaluate(() => [...document.querySelectorAll("#stream .tool:not(.tool--approval)")].map((card) => {
  const line = card.querySelector(":scope > .tool__sandbox");
  return [card.querySelector(".tool__name").textContent, line ? [line.textContent, line.className] : null];
}));

test("a command's card shows the sandbox it would run in; the network is allowed for the one call it is chosen on", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    shim: { answers: SANDBOXED },
    settings: (host) => projectSettings(host),
    fake: {
      turns: [
        { text: "Fetching, then listing.", tool_calls: [command("true", ["fetch"]), command("ls")] },
        { tool_calls: [command("true", ["again"])] },
        { text: "Done." },
      ],
    },
  }, async ({ host, page }) => {
    await send(page, "Fetch it");
    const card = page.locator("#stream > .tool--approval");
    await card.waitFor();
    assert.deepEqual(await readCard(card), {
      line: [CLOSED, "tool__sandbox tool__sandbox--closed"], warning: null, buttons: WITH_NETWORK,
    });
    await mkdir(artifactsDir(), { recursive: true });
    await card.screenshot({ path: path.join(artifactsDir(), "sandbox-approval-card.png") });
    await card.getByRole("button", { name: "Allow network for this call" }).click();

    // The next call of the same batch asks again, without the network.
    await page.waitForFunction(() => document.querySelectorAll("#stream > .tool--approval").length === 1 &&
      document.querySelector("#stream > .tool--approval .tool__value")?.textContent === '"ls"');
    assert.deepEqual((await readCard(card)).buttons, WITH_NETWORK);
    await card.getByRole("button", { name: "Allow once" }).click();
    // And so does a call of the next request.
    await page.waitForFunction(() => document.querySelector("#stream > .tool--approval .tool__value")?.textContent === '"true"');
    await card.locator("select").selectOption({ label: "every run_command call" });
    await card.getByRole("button", { name: "Always allow" }).click();
    await waitForTurnEnd(page, 3);

    assert.deepEqual((await callsNamed(page, "run_tool")).map((call) => call.args), [
      { name: "run_command", arguments: { program: "true", args: ["fetch"] }, network: true },
      { name: "run_command", arguments: { program: "ls", args: [] } },
      { name: "run_command", arguments: { program: "true", args: ["again"] } },
    ]);
    const ran = [
      ["run_command", [NETWORK, "tool__sandbox tool__sandbox--network"]],
      ["run_command", [CLOSED, "tool__sandbox tool__sandbox--closed"]],
      ["run_command", [CLOSED, "tool__sandbox tool__sandbox--closed"]],
    ];
    assert.deepEqual(await toolCardLines(page), ran);
    await page.locator("#stream .tool").first().screenshot({ path: path.join(artifactsDir(), "sandbox-tool-card.png") });
    // Never remembered: the standing permission is for the tool, not for the network.
    assert.deepEqual((await host.invoke("get_settings")).result.auto_approve, ["run_command"]);

    // The state is stored with the call, as its text: the conversation opened again shows the
    // states, in this session and after a restart.
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const stored = (await host.invoke("load_conversation", { id })).result;
    assert.deepEqual(stored.messages.filter((entry) => entry.tool_calls).flatMap((entry) => entry.tool_calls.map((call) => call.sandbox)),
      ran.map(([, [text]]) => text));
    await page.click("#new-chat");
    await page.click(`#conv-list .conv-row[data-id="${id}"] .conv`);
    await page.waitForFunction(() => document.querySelectorAll("#stream .tool").length === 3);
    assert.deepEqual(await toolCardLines(page), ran);
    await page.reload();
    await page.waitForFunction(() => window.__halvernShim.ready.length > 0);
    await exposeModules(page);
    await page.waitForFunction(() => document.querySelectorAll("#stream .tool").length === 3);
    assert.deepEqual(await toolCardLines(page), ran);
  });
});

test("the card says why a command cannot run, and falls back to no state when the back end cannot say", async (t) => {
  const cases = [
    {
      name: "the back end's own answer",
      answers: {},
      expect: async (host) => {
        const real = (await host.invoke("sandbox_status", { network: false })).result;
        if (real.unavailable) return { line: null, warning: `This command will not run. ${real.unavailable.replace(/^Commands will not run: (.)/, (_, first) => first.toUpperCase())}`, buttons: WITHOUT_NETWORK };
        return { line: [real.text, `tool__sandbox tool__sandbox--${real.sandboxed ? "closed" : "open"}`], warning: null, buttons: real.sandboxed ? WITH_NETWORK : WITHOUT_NETWORK };
      },
    },
    {
      name: "bubblewrap missing",
      answers: statusAnswers({ sandboxed: true, text: CLOSED, unavailable: MISSING }),
      expect: { line: null, warning: `This command will not run. Bubblewrap (bwrap), which runs commands in a sandbox, is not installed. ${ENABLE}`, buttons: WITHOUT_NETWORK },
    },
    {
      name: "namespaces refused",
      answers: statusAnswers({ sandboxed: true, text: CLOSED, unavailable: FAILED }),
      expect: { line: null, warning: `This command will not run. The sandbox could not be created (setting up uid map: Permission denied). ${ENABLE}`, buttons: WITHOUT_NETWORK },
    },
    {
      name: "a reason in other words is shown as it is",
      answers: statusAnswers({ sandboxed: true, text: CLOSED, unavailable: "No sandbox today." }),
      expect: { line: null, warning: "This command will not run. No sandbox today.", buttons: WITHOUT_NETWORK },
    },
    {
      name: "the sandbox turned off: no network to allow",
      answers: statusAnswers({ sandboxed: false, text: OPEN }),
      expect: { line: [OPEN, "tool__sandbox tool__sandbox--open"], warning: null, buttons: WITHOUT_NETWORK },
    },
    {
      name: "a slow answer fills the card in when it comes",
      answers: { sandbox_status: [{ result: { sandboxed: true, text: CLOSED }, delay_ms: 2500 }] },
      first: { line: null, warning: null, buttons: WITHOUT_NETWORK },
      expect: { line: [CLOSED, "tool__sandbox tool__sandbox--closed"], warning: null, buttons: WITH_NETWORK },
    },
    { name: "the command failing", fail: "sandbox_status: the probe crashed", expect: { line: null, warning: null, buttons: WITHOUT_NETWORK } },
    { name: "members of the wrong type", answers: statusAnswers({ sandboxed: "yes", text: 7 }), expect: { line: null, warning: null, buttons: WITHOUT_NETWORK } },
    { name: "no text", answers: statusAnswers({ sandboxed: true, unavailable: MISSING }), expect: { line: null, warning: null, buttons: WITHOUT_NETWORK } },
    { name: "null", answers: statusAnswers(null), expect: { line: null, warning: null, buttons: WITHOUT_NETWORK } },
    { name: "a list", answers: statusAnswers([CLOSED]), expect: { line: null, warning: null, buttons: WITHOUT_NETWORK } },
  ];
  await withScenario(browser, t, {
    needs: CHAT,
    settings: (host) => projectSettings(host),
    // One request per case, each with one command.
    fake: { turns: [...cases.map((entry, index) => ({ tool_calls: [command("echo", [String(index)])] })), { text: "Done." }] },
  }, async ({ host, page }) => {
    const configure = (entry) => page.evaluate(({ answers, fail }) => {
      window.__halvernShimConfig.answers = answers ?? {};
      window.__halvernShimConfig.failCommands = fail ? { sandbox_status: fail } : {};
    }, { answers: entry.answers, fail: entry.fail });
    const card = page.locator("#stream > .tool--approval");
    await configure(cases[0]);
    await send(page, "Echo");
    for (const [index, entry] of cases.entries()) {
      await page.waitForFunction((wanted) => [...document.querySelectorAll("#stream > .tool--approval .tool__value")].at(-1)?.textContent === wanted,
        `"${index}"`);
      if (entry.first) assert.deepEqual(await readCard(card), entry.first, `${entry.name}, at first`);
      const expected = typeof entry.expect === "function" ? await entry.expect(host) : entry.expect;
      if (entry.first) {
        await page.waitForFunction(() => document.querySelector("#stream > .tool--approval > .tool__sandbox") !== null);
      }
      assert.deepEqual(await readCard(card), expected, entry.name);
      if (entry.name === "bubblewrap missing") await card.screenshot({ path: path.join(artifactsDir(), "sandbox-unavailable-card.png") });
      await configure(cases[index + 1] ?? {});
      await card.getByRole("button", { name: "Deny" }).click();
    }
    await waitForTurnEnd(page, cases.length + 1);
    assert.equal((await callsNamed(page, "run_tool")).length, 0);
  });
});

test("an always allowed command's tool card shows the state it ran under; a refused or unanswered one shows none", async (t) => {
  // What sandbox_status answers for each command, and the line of its tool card.
  const cases = [
    [{ sandboxed: false, text: OPEN }, [OPEN, "tool__sandbox tool__sandbox--open"]],
    [{ sandboxed: true, text: CLOSED }, [CLOSED, "tool__sandbox tool__sandbox--closed"]],
    // It did not run in any box: its result says why.
    [{ sandboxed: true, text: CLOSED, unavailable: MISSING }, null],
    [{ sandboxed: 1, text: CLOSED }, null],
  ];
  await withScenario(browser, t, {
    needs: CHAT,
    settings: (host) => projectSettings(host, { auto_approve: ["run_command"] }),
    fake: { turns: [...cases.map((_, index) => ({ tool_calls: [command("echo", [String(index)])] })), { text: "Done." }] },
  }, async ({ page }) => {
    // One answer for each command, in the order they run.
    await page.evaluate((answers) => { window.__halvernShimConfig.answers = { sandbox_status: answers }; },
      cases.map(([result]) => ({ result, once: true })));
    await send(page, "Echo");
    await waitForTurnEnd(page, cases.length + 1);
    assert.deepEqual(await toolCardLines(page), cases.map(([, line]) => ["run_command", line]));
    assert.deepEqual((await callsNamed(page, "sandbox_status")).map((call) => call.args), Array(cases.length).fill({ network: false }));
    assert.equal(await page.locator("#stream .tool--approval").count(), 0);
  });
});

const dialogOpen = (page) => page.evaluate(() => document.getElementById("settings-modal").open);
const chip = (page) => page.evaluate(() => {
  const node = document.getElementById("sandbox-off");
  return node.hidden ? null : node.textContent;
});
const sandboxSetting = (page) => page.evaluate(() => {
  const help = document.getElementById("sandbox-help");
  return [document.getElementById("commands-unsandboxed").checked, help.textContent, help.className];
});
const ON_HELP = "Commands run in a sandbox: they change files only in the project folder, and reach the network only when you allow it on the call's card.";
const OFF_HELP = "Commands run with your full access: they can read and change everything your account can, and reach the network and your keyring.";
const QUESTION = {
  type: "ask",
  message: "The model's commands will be able to read and change everything your account can, and reach the network and your keyring. " +
    "Commands are still shown before they run, unless you chose Always allow for them.",
  title: "Run commands without a sandbox?", kind: "warning", okLabel: "Turn off sandbox", cancelLabel: "Cancel",
};

test("turning the sandbox off asks first, is stored at once, shows in the top bar and survives saving other settings", async (t) => {
  await withScenario(browser, t, { needs: BASE, shim: { dialogAnswers: { ask: false } } }, async ({ host, page }) => {
    const stored = async () => (await host.invoke("get_settings")).result;
    const saves = async () => (await callsNamed(page, "set_settings")).length;
    assert.equal(await chip(page), null);
    await page.click("#open-settings");
    await page.waitForFunction(() => document.getElementById("settings-modal").open);
    assert.deepEqual(await sandboxSetting(page), [false, ON_HELP, "help"]);

    // Cancelled: nothing changes and nothing is saved.
    await page.click("#commands-unsandboxed");
    await page.waitForFunction(() => window.__halvernShim.dialogs.length === 1 && !document.getElementById("commands-unsandboxed").disabled);
    assert.deepEqual(await page.evaluate(() => window.__halvernShim.dialogs), [QUESTION]);
    assert.deepEqual(await sandboxSetting(page), [false, ON_HELP, "help"]);
    assert.equal(await saves(), 0);
    assert.equal(Object.hasOwn(await stored(), "commands_unsandboxed"), false);
    assert.equal(await chip(page), null);

    // A save that fails leaves the sandbox on and says why.
    await page.evaluate(() => {
      window.__halvernShimConfig.dialogAnswers = { ask: true };
      window.__halvernShimConfig.failCommands = { set_settings: "cannot write settings.json: Read-only file system" };
    });
    await page.click("#commands-unsandboxed");
    await page.waitForFunction(() => /Could not save/.test(document.getElementById("sandbox-help").textContent));
    assert.deepEqual(await sandboxSetting(page),
      [false, "Could not save the settings: cannot write settings.json: Read-only file system", "help is-err"]);
    assert.equal(await page.evaluate(() => window.__app.pageState.settings.commands_unsandboxed), false);
    assert.equal(await chip(page), null);

    // Confirmed: stored at once, before Save, and the top bar says so.
    await page.evaluate(() => { window.__halvernShimConfig.failCommands = {}; });
    await page.click("#commands-unsandboxed");
    await page.waitForFunction(() => document.getElementById("sandbox-off").hidden === false);
    assert.equal((await stored()).commands_unsandboxed, true);
    assert.deepEqual(await sandboxSetting(page), [true, OFF_HELP, "help is-err"]);
    assert.equal(await chip(page), "Sandbox off");
    await mkdir(artifactsDir(), { recursive: true });
    await page.locator("#commands-unsandboxed").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifactsDir(), "sandbox-setting.png") });

    // Other settings saved later keep it: the dialog's Save and a top-bar toggle.
    await page.fill("#max-tokens", "2048");
    await page.click("#save-settings");
    await page.waitForFunction(() => !document.getElementById("settings-modal").open);
    await page.check("#thinking-toggle");
    await page.waitForFunction(() => window.__halvernShim.calls.filter((call) => call.name === "set_settings").length === 4);
    assert.deepEqual(await stored(), {
      provider: "local", model: "tirro-code-1.7b", project_root: null, temperature: 0.7, max_tokens: 2048,
      thinking: true, tools_enabled: false, auto_approve: [], system_prompt: null, commands_unsandboxed: true,
    });
    await page.screenshot({ path: path.join(artifactsDir(), "sandbox-off-top-bar.png"), clip: { x: 260, y: 0, width: 920, height: 54 } });

    // The chip opens the setting; turning the sandbox back on asks nothing.
    await page.click("#sandbox-off");
    await page.waitForFunction(() => document.activeElement?.id === "commands-unsandboxed");
    assert.equal(await dialogOpen(page), true);
    await page.click("#commands-unsandboxed");
    await page.waitForFunction(() => document.getElementById("sandbox-off").hidden);
    assert.equal(Object.hasOwn(await stored(), "commands_unsandboxed"), false);
    assert.deepEqual(await sandboxSetting(page), [false, ON_HELP, "help"]);
    assert.equal((await page.evaluate(() => window.__halvernShim.dialogs)).length, 3);
  });
});

test("stored off, the top bar warns from the start; a command waiting for its decision follows the setting", async (t) => {
  await withScenario(browser, t, {
    needs: CHAT,
    settings: (host) => projectSettings(host, { commands_unsandboxed: true }),
    fake: { turns: [{ tool_calls: [command("make")] }, { text: "Done." }] },
  }, async ({ host, page }) => {
    assert.equal(await chip(page), "Sandbox off");
    await send(page, "Build it");
    const card = page.locator("#stream > .tool--approval");
    await card.waitFor();
    assert.deepEqual(await readCard(card), { line: [OPEN, "tool__sandbox tool__sandbox--open"], warning: null, buttons: WITHOUT_NETWORK });

    await page.click("#sandbox-off");
    await page.waitForFunction(() => document.activeElement?.id === "commands-unsandboxed");
    await page.click("#commands-unsandboxed");
    await page.waitForFunction(() => document.getElementById("sandbox-off").hidden);
    const real = (await host.invoke("sandbox_status", { network: false })).result;
    assert.equal(real.sandboxed, true);
    await page.waitForFunction((open) => document.querySelector("#stream > .tool--approval > .tool__sandbox")?.textContent !== open, OPEN);
    const now = await readCard(card);
    if (real.unavailable) assert.equal(now.line, null);
    else assert.deepEqual(now, { line: [real.text, "tool__sandbox tool__sandbox--closed"], warning: null, buttons: WITH_NETWORK });
    await page.click("#settings-modal button[aria-label='Close']");
    await card.getByRole("button", { name: "Deny" }).click();
    await waitForTurnEnd(page, 2);
  });
});
