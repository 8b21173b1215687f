// The settings dialog against the real back end: provider and model, keys in a private Secret
// Service, presets, Save, the project folder picker, and the local model's status, download,
// start and stop.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, open as openFile, rm, stat, symlink, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";

import { launchBrowser, withScenario } from "../harness.mjs";
import { PROMPT_PRESETS } from "../../../ui/assets/presets.js";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const BASE = ["list_providers", "list_conversations", "tool_specs"];
const ADVICE = "past ~300 the prompt starts to crowd out the persona.";
const preset = (id) => PROMPT_PRESETS.find((entry) => entry.id === id);
const WEIGHTS = "tirro-code-1.7b-Q4_K_M.gguf";

async function openDialog(page) {
  await page.click("#open-settings");
  await page.waitForFunction(() => document.getElementById("settings-modal").open);
}

// Records every text and class a status line takes, so a message the periodic refresh replaces
// soon after is still seen.
async function watchLine(page, id) {
  await page.evaluate((lineId) => {
    const line = document.getElementById(lineId);
    window.__lines ??= {};
    const seen = [];
    window.__lines[lineId] = seen;
    new MutationObserver(() => seen.push([line.textContent, line.className])).observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  }, id);
  return {
    waitFor: (text, className) => page.waitForFunction(([lineId, wanted, wantedClass]) =>
      window.__lines[lineId].some(([seenText, seenClass]) => seenText === wanted && seenClass === wantedClass), [id, text, className]),
  };
}

const line = (page, id) => page.evaluate((lineId) => [document.getElementById(lineId).textContent, document.getElementById(lineId).className], id);
const storedSettings = async (host) => (await host.invoke("get_settings")).result;

test("opening fills every field from the settings; the local provider has no key row", async (t) => {
  await withScenario(browser, t, {
    needs: BASE,
    settings: async (host) => {
      const root = path.join(host.home, "work");
      await mkdir(root);
      return { temperature: 0.35, max_tokens: 2048, project_root: root };
    },
  }, async ({ host, page }) => {
    await openDialog(page);
    const form = await page.evaluate(() => {
      const options = (id) => [...document.getElementById(id).options].map((option) => [option.value, option.textContent]);
      const value = (id) => document.getElementById(id).value;
      return {
        providers: options("provider-select"), provider: value("provider-select"),
        models: options("model-select"), model: value("model-select"),
        keyRow: document.getElementById("key-row").hidden,
        local: document.getElementById("local-status").textContent !== "Checking…",
        root: value("project-root"),
        presets: options("prompt-preset"), preset: value("prompt-preset"),
        hint: [document.getElementById("prompt-hint").textContent, document.getElementById("prompt-hint").className],
        temperature: [value("temperature"), document.getElementById("temperature-value").textContent],
        maxTokens: value("max-tokens"), prompt: value("system-prompt"),
      };
    });
    assert.deepEqual(form, {
      providers: [["openai", "OpenAI"], ["anthropic", "Claude"], ["gemini", "Gemini"], ["openrouter", "OpenRouter"], ["local", "Tirro-Code (local)"]],
      provider: "local",
      models: [["tirro-code-1.7b", "tirro-code-1.7b"]], model: "tirro-code-1.7b",
      keyRow: true,
      local: true,
      root: path.join(host.home, "work"),
      presets: [["professional", "Professional"], ["local-code", "Local code"], ["default", "Minimal"], ["custom", "Custom"]],
      preset: "default",
      hint: [`${preset("default").hint} (0 words; ${ADVICE})`, "help"],
      temperature: ["0.35", "0.35"],
      maxTokens: "2048", prompt: "",
    });
    // No key is asked about for a provider that needs none.
    assert.equal((await page.evaluate(() => window.__halvernShim.calls.map((call) => call.name))).includes("key_status"), false);
  });
});

test("changing the provider picks its first model and shows its key status; keys are saved and cleared in the Secret Service", async (t) => {
  await withScenario(browser, t, { needs: [...BASE, "key_status", "set_api_key", "delete_api_key"], privateKeyring: true }, async ({ host, page }) => {
    await openDialog(page);
    await page.selectOption("#provider-select", "openai");
    await page.waitForFunction(() => /No key saved/.test(document.getElementById("key-status").textContent));
    assert.deepEqual(await page.evaluate(() => ({
      models: [...document.getElementById("model-select").options].map((option) => option.value),
      model: document.getElementById("model-select").value,
      live: [window.__app.pageState.settings.provider, window.__app.pageState.settings.model],
      keyRow: document.getElementById("key-row").hidden,
    })), { models: ["gpt-4.1", "gpt-4.1-mini", "gpt-4o", "o4-mini"], model: "gpt-4.1", live: ["openai", "gpt-4.1"], keyRow: false });
    assert.deepEqual(await line(page, "key-status"), ["No key saved. Create one at https://platform.openai.com/api-keys", "help"]);

    await page.selectOption("#model-select", "gpt-4o");
    assert.equal(await page.evaluate(() => window.__app.pageState.settings.model), "gpt-4o");

    // Blank: nothing happens. A key with spaces around is saved trimmed.
    await page.fill("#api-key", "   ");
    await page.click("#save-key");
    await page.fill("#api-key", "  sk-test-abcdefghijklmnop  ");
    await page.click("#save-key");
    await page.waitForFunction(() => /^Saved/.test(document.getElementById("key-status").textContent));
    assert.deepEqual(await line(page, "key-status"), ["Saved — sk-t…mnop. Stored in your OS keychain.", "help is-ok"]);
    assert.equal(await page.inputValue("#api-key"), "");
    assert.deepEqual((await page.evaluate(() => window.__halvernShim.calls.filter((call) => call.name === "set_api_key"))).map((call) => call.args),
      [{ provider: "openai", key: "sk-test-abcdefghijklmnop" }]);
    const status = (await host.invoke("key_status")).result;
    assert.deepEqual(status.find((entry) => entry.provider === "openai"), { provider: "openai", has_key: true, masked: "sk-t…mnop" });

    // A failed save keeps the typed key and says why.
    await page.evaluate(() => { window.__halvernShimConfig.failCommands = { set_api_key: "could not save the key: the keyring is locked" }; });
    await page.fill("#api-key", "sk-other-1234567890");
    await page.press("#api-key", "Enter");
    await page.waitForFunction(() => /locked/.test(document.getElementById("key-status").textContent));
    assert.deepEqual(await line(page, "key-status"), ["could not save the key: the keyring is locked", "help is-err"]);
    assert.equal(await page.inputValue("#api-key"), "sk-other-1234567890");
    assert.ok(await page.evaluate(() => document.getElementById("settings-modal").open));
    await page.evaluate(() => { window.__halvernShimConfig.failCommands = {}; });

    await page.click("#clear-key");
    await page.waitForFunction(() => /No key saved/.test(document.getElementById("key-status").textContent));
    assert.equal((await host.invoke("key_status")).result.find((entry) => entry.provider === "openai").has_key, false);

    // Closed with ✕: the live settings keep the choice, the file does not have it yet.
    await page.click("#settings-modal button[aria-label='Close']");
    assert.deepEqual([(await storedSettings(host)).provider, await page.evaluate(() => window.__app.pageState.settings.provider)], ["local", "openai"]);
    await openDialog(page);
    await page.selectOption("#provider-select", "local");
    assert.equal(await page.evaluate(() => document.getElementById("key-row").hidden), true);
  });
});

test("presets fill the prompt and steer requests at once; typing selects the matching preset; the hint counts words", async (t) => {
  await withScenario(browser, t, { needs: BASE }, async ({ host, page }) => {
    await openDialog(page);
    await page.selectOption("#prompt-preset", "professional");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("system-prompt").value, window.__app.pageState.settings.system_prompt]),
      [preset("professional").text, preset("professional").text]);
    const words = preset("professional").text.trim().split(/\s+/).length;
    assert.deepEqual(await line(page, "prompt-hint"), [`${preset("professional").hint} (${words} words; ${ADVICE})`, "help"]);

    // Closed without saving: the live prompt still changed; the file did not.
    await page.click("#settings-modal button[aria-label='Close']");
    assert.equal((await storedSettings(host)).system_prompt, null);
    await openDialog(page);
    assert.equal(await page.inputValue("#prompt-preset"), "professional");

    await page.fill("#system-prompt", `${preset("local-code").text}\n\n\n`);
    assert.equal(await page.inputValue("#prompt-preset"), "local-code");
    await page.fill("#system-prompt", preset("local-code").text.replace("one project folder", "one folder"));
    assert.equal(await page.inputValue("#prompt-preset"), "custom");
    assert.deepEqual(await line(page, "prompt-hint"), [`70 words; ${ADVICE}`, "help"]);
    // "Custom" changes neither the text nor the live prompt.
    await page.selectOption("#prompt-preset", "custom");
    assert.equal(await page.evaluate(() => window.__app.pageState.settings.system_prompt), preset("professional").text);
    assert.match(await page.inputValue("#system-prompt"), /one folder/);
  });
});

test("Save stores the fields: empty max tokens as 4096, a blank prompt as null, the chosen folder; a failure keeps the dialog open", async (t) => {
  await withScenario(browser, t, {
    needs: BASE,
    settings: { max_tokens: 1024, system_prompt: "Old prompt." },
  }, async ({ host, page }) => {
    const folder = path.join(host.home, "chosen project");
    await mkdir(folder);
    await page.evaluate((answer) => { window.__halvernShimConfig.dialogAnswers = { open_folder: answer }; }, folder);
    await openDialog(page);
    const status = await watchLine(page, "local-status");
    await page.fill("#max-tokens", "");
    await page.fill("#system-prompt", "  \n  ");
    await page.evaluate(() => {
      const slider = document.getElementById("temperature");
      slider.value = "1.2";
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    });
    assert.deepEqual(await page.evaluate(() => [document.getElementById("temperature-value").textContent, window.__app.pageState.settings.temperature]), ["1.20", 1.2]);
    await page.click("#pick-root");
    await page.waitForFunction((wanted) => document.getElementById("project-root").value === wanted, folder);
    assert.deepEqual((await page.evaluate(() => window.__halvernShim.dialogs)).map((dialog) => dialog.type), ["open_folder"]);

    await page.click("#save-settings");
    await page.waitForFunction(() => !document.getElementById("settings-modal").open);
    assert.deepEqual(await storedSettings(host), {
      provider: "local", model: "tirro-code-1.7b", project_root: folder, temperature: 1.2, max_tokens: 4096,
      thinking: false, tools_enabled: false, auto_approve: [], system_prompt: null,
    });
    assert.equal(await page.textContent("#model-chip"), "tirro-code-1.7b");

    await openDialog(page);
    assert.deepEqual([await page.inputValue("#prompt-preset"), await page.inputValue("#max-tokens")], ["default", "4096"]);

    // The picker cancelled leaves the field; a picker that cannot open says so.
    await page.evaluate(() => { window.__halvernShimConfig.dialogAnswers = { open_folder: null }; });
    await page.click("#pick-root");
    await page.waitForFunction(() => window.__halvernShim.dialogs.length === 2);
    assert.equal(await page.inputValue("#project-root"), folder);
    await page.evaluate(() => { window.__halvernShimConfig.dialogFailures = { open_folder: "no display" }; });
    await page.click("#pick-root");
    await status.waitFor("Could not open the folder picker: no display", "help is-err");

    // A folder that is gone by the time of saving: the back end's reason, the dialog stays open.
    const gone = path.join(host.home, "gone");
    await page.evaluate((answer) => {
      window.__halvernShimConfig.dialogFailures = {};
      window.__halvernShimConfig.dialogAnswers = { open_folder: answer };
    }, gone);
    await page.click("#pick-root");
    await page.waitForFunction((wanted) => document.getElementById("project-root").value === wanted, gone);
    await page.click("#save-settings");
    await status.waitFor(`${gone} is not reachable: No such file or directory`, "help is-err");
    assert.equal(await page.evaluate(() => document.getElementById("settings-modal").open), true);
    assert.equal((await storedSettings(host)).project_root, folder);
  });
});

test("Save keeps the folder as stored and warns once per choice of the whole file system or the home folder", async (t) => {
  await withScenario(browser, t, { needs: BASE }, async ({ host, page }) => {
    const real = path.join(host.home, "real");
    await mkdir(real);
    await symlink(real, path.join(host.home, "link"));
    const messages = () => page.evaluate(() => window.__halvernShim.dialogs.filter((dialog) => dialog.type === "message").map((dialog) => dialog.message));
    const chooseAndSave = async (folder) => {
      await openDialog(page);
      await page.evaluate((answer) => { window.__halvernShimConfig.dialogAnswers = { open_folder: answer }; }, folder);
      await page.click("#pick-root");
      await page.waitForFunction((wanted) => document.getElementById("project-root").value === wanted, folder);
      await page.click("#save-settings");
      await page.waitForFunction(() => !document.getElementById("settings-modal").open);
    };
    const homeWarning = `The project folder is your whole home folder (${host.home}): the file and shell tools can now reach everything in it.`;
    const rootWarning = "The project folder is the whole file system (/): the file and shell tools can now reach everything on this computer that you can.";

    // A link is stored as the folder it leads to, and the page keeps that folder from then on.
    await chooseAndSave(path.join(host.home, "link"));
    assert.equal((await storedSettings(host)).project_root, real);
    assert.equal(await page.evaluate(() => window.__app.pageState.settings.project_root), real);
    assert.deepEqual(await messages(), []);

    // The home folder: one warning, and none when saved again without choosing anew.
    await chooseAndSave(host.home);
    await page.waitForFunction(() => window.__halvernShim.dialogs.some((dialog) => dialog.type === "message"));
    assert.deepEqual(await messages(), [homeWarning]);
    await openDialog(page);
    await page.click("#save-settings");
    await page.waitForFunction(() => !document.getElementById("settings-modal").open);
    assert.equal((await storedSettings(host)).project_root, host.home);

    // Each new choice of such a folder is warned about once.
    await chooseAndSave("/");
    await page.waitForFunction(() => window.__halvernShim.dialogs.filter((dialog) => dialog.type === "message").length === 2);
    await chooseAndSave(real);
    await chooseAndSave(host.home);
    await page.waitForFunction(() => window.__halvernShim.dialogs.filter((dialog) => dialog.type === "message").length === 3);
    assert.deepEqual(await messages(), [homeWarning, rootWarning, homeWarning]);
    assert.equal((await storedSettings(host)).project_root, host.home);
  });
});

test("progress events show the track and move the bar when the length is known", async (t) => {
  await withScenario(browser, t, { needs: BASE }, async ({ host, page }) => {
    const bar = () => page.evaluate(() => [document.getElementById("local-progress").hidden, document.querySelector(".progress__bar").style.width]);
    assert.deepEqual(await bar(), [true, ""]);
    const cases = [
      [{ total: null, written: 4096 }, [false, ""]],
      [{ total: 3000, written: 1000 }, [false, "33.3%"]],
      [{ total: 0, written: 5 }, [false, "33.3%"]],
      [{ total: 100, written: 250 }, [false, "100%"]],  // "100.0%" as the style sheet object writes it
    ];
    for (const [payload, expected] of cases) {
      await host.emit([{ event: "local:progress", payload }]);
      await page.waitForFunction(([hidden, width]) => document.getElementById("local-progress").hidden === hidden &&
        document.querySelector(".progress__bar").style.width === width, expected);
    }
  });
});

test("the local status refreshes every three seconds while the dialog is open, and only then", async (t) => {
  await withScenario(browser, t, { needs: BASE }, async ({ page }) => {
    const count = () => page.evaluate(() => window.__halvernShim.calls.filter((call) => call.name === "local_status").length);
    await openDialog(page);
    const opened = await count();
    assert.equal(opened, 1);
    await page.waitForTimeout(3300);
    assert.ok(await count() >= 2);
    await page.click("#settings-modal button[aria-label='Close']");
    const closed = await count();
    await page.waitForTimeout(3300);
    assert.equal(await count(), closed);
  });
});

// A loopback server that sends `size` bytes in `pieces` pieces with a pause between them.
async function weightsServer(size, pieces) {
  const server = createServer(async (request, response) => {
    response.writeHead(200, { "Content-Length": String(size), "Content-Type": "application/octet-stream" });
    const piece = Buffer.alloc(size / pieces, 7);
    for (let index = 0; index < pieces; index += 1) {
      response.write(piece);
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/${WEIGHTS}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

test("Download model shows that it runs, moves the progress bar and refreshes the status", async (t) => {
  const size = 6 * 512 * 1024;
  const weights = await weightsServer(size, 6);
  try {
    await withScenario(browser, t, { needs: [...BASE, "local_download", "local_status"], hostArgs: ["--weights-url", weights.url] }, async ({ host, page }) => {
      if (!host.weightsUrlBound) return t.skip("this build's test host cannot point the download at a loopback address");
      await openDialog(page);
      const status = await watchLine(page, "local-status");
      await page.evaluate(() => {
        window.__widths = [];
        const bar = document.querySelector(".progress__bar");
        new MutationObserver(() => window.__widths.push(bar.style.width)).observe(bar, { attributes: true });
      });
      await page.click("#local-download");
      assert.deepEqual(await page.evaluate(() => {
        const button = document.getElementById("local-download");
        return [button.disabled, button.textContent];
      }), [true, "Downloading…"]);
      await status.waitFor("Downloading — this takes a few minutes.", "help is-ok");
      await page.waitForFunction(() => !document.getElementById("local-download").disabled, null, { timeout: 30000 });
      assert.equal(await page.textContent("#local-download"), "Download model");
      // Events travel apart from the command's answer; the last one may land just after it.
      await page.waitForFunction(() => window.__widths.at(-1) === "100%");
      const widths = await page.evaluate(() => window.__widths);
      assert.ok(widths.length >= 2, `bar moves: ${widths}`);
      const numbers = widths.map((width) => Number.parseFloat(width));
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b));
      assert.equal((await stat(path.join(host.dataHome, "Halvern", "models", WEIGHTS))).size, size);
      // Smaller than a real model: present on disk, not counted as downloaded.
      await status.waitFor("Weights not downloaded — about 1.1 GB. llama-server not found. Halvern looks for llama-server in " +
        `${path.join(host.dataHome, "Halvern", "bin")} first, then on PATH, then in /usr/local/bin, ~/.local/bin and ~/.cargo/bin. ` +
        "llama.cpp's release archive or a distribution package provides it.", "help");
    });
  } finally {
    await weights.close();
  }
});

test("Start runs the local server, switches to the local model and chats with it; Stop ends it", async (t) => {
  const configFolder = await mkdtemp(path.join(tmpdir(), "halvern-start-"));
  const configPath = path.join(configFolder, "config.json");
  await writeFile(configPath, JSON.stringify({ health_delay_ms: 800, turns: [{ text: "Served by the started model." }] }));
  t.after(() => rm(configFolder, { recursive: true, force: true }));
  await withScenario(browser, t, {
    needs: [...BASE, "local_status", "local_start", "local_stop", "stream_chat"],
    hostEnv: { FAKE_LLAMA_CONFIG: configPath },
    settings: async (host) => {
      // The fake program as the private copy of llama-server, and weights above the size that counts.
      const data = path.join(host.dataHome, "Halvern");
      await mkdir(path.join(data, "bin"), { recursive: true });
      await mkdir(path.join(data, "models"), { recursive: true });
      await symlink(process.env.FAKE_LLAMA_SERVER ?? path.resolve("../../build/tests/fakes/bin/llama-server"), path.join(data, "bin", "llama-server"));
      const file = await openFile(path.join(data, "models", WEIGHTS), "w");
      await file.truncate(110 * 1024 * 1024);
      await file.close();
      return { provider: "openai", model: "gpt-4.1" };
    },
  }, async ({ host, page }) => {
    await openDialog(page);
    const status = await watchLine(page, "local-status");
    assert.deepEqual(await line(page, "local-status"), ["Weights present (110.0 MB). llama-server found.", "help is-ok"]);
    await page.click("#local-start");
    assert.deepEqual(await page.evaluate(() => {
      const button = document.getElementById("local-start");
      return [button.disabled, button.textContent];
    }), [true, "Starting…"]);
    await page.waitForFunction(() => !document.getElementById("local-start").disabled, null, { timeout: 30000 });
    await status.waitFor("Weights present (110.0 MB). llama-server found. Running at http://127.0.0.1:8973/v1.", "help is-ok");
    assert.equal(await page.textContent("#model-chip"), "http://127.0.0.1:8973/v1");
    const saved = await storedSettings(host);
    assert.deepEqual([saved.provider, saved.model], ["local", "tirro-code-1.7b"]);

    await page.click("#settings-modal button[aria-label='Close']");
    await page.fill("#input", "Are you there?");
    await page.press("#input", "Enter");
    await page.waitForFunction(() => window.__app.pageState.conversation.messages.length === 2 && !window.__app.pageState.streaming);
    assert.equal(await page.evaluate(() => window.__app.pageState.conversation.messages[1].content), "Served by the started model.");

    await openDialog(page);
    await page.click("#local-stop");
    await status.waitFor("Weights present (110.0 MB). llama-server found.", "help is-ok");
    assert.equal((await host.invoke("local_status")).result.running, false);
  });
});
