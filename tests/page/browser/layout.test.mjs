// The fixed document, its look in light and dark appearance, and the page's own controls.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser, nextFrames, openPage, startHost } from "../harness.mjs";

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function withPage(options, body) {
  const opened = await openPage(browser, host, options);
  try {
    await body(opened);
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.context.close();
  }
}

const IDS_IN_ORDER = [
  "app", "sidebar", "new-chat", "conv-search", "conv-list", "open-settings", "model-chip",
  "toggle-sidebar", "conv-title", "sandbox-off", "tools-toggle", "thinking-toggle", "stop-btn", "stream", "empty", "input", "send",
  "settings-modal", "settings-heading", "provider-select", "model-select", "key-row", "api-key", "save-key", "clear-key",
  "key-status", "local-status", "local-download", "local-start", "local-stop", "local-progress", "project-root",
  "pick-root", "commands-unsandboxed", "sandbox-help", "permissions-heading", "grant-status", "grant-list", "temperature", "temperature-value", "max-tokens", "system-prompt", "prompt-preset", "prompt-hint",
  "save-settings",
];

// selector -> what the element must be at load. `name` is the accessible name.
const ELEMENTS = [
  ["#app", { tag: "DIV", classes: ["app"] }],
  ["#sidebar", { tag: "ASIDE", classes: ["sidebar"] }],
  ["#sidebar > .sidebar__top > .brand", { text: "Halvern" }],
  ["#new-chat", { tag: "BUTTON", classes: ["icon-btn"], text: "＋", title: "New conversation", name: "New conversation" }],
  ["#sidebar > .sidebar__search > #conv-search", { tag: "INPUT", classes: ["field", "field--sm"], placeholder: "Search conversations", autocomplete: "off" }],
  ["#conv-list", { tag: "NAV", classes: ["conv-list"], name: "Conversations", text: "" }],
  ["#sidebar > .sidebar__foot > #open-settings", { tag: "BUTTON", classes: ["ghost-btn"], text: "Settings" }],
  ["#sidebar > .sidebar__foot > #model-chip", { classes: ["model-chip"], title: "Active model" }],
  [".app > .main > .topbar > #toggle-sidebar", { tag: "BUTTON", classes: ["icon-btn", "icon-btn--ghost"], text: "☰", name: "Toggle sidebar" }],
  ["#conv-title", { classes: ["topbar__title"], text: "New conversation" }],
  [".topbar__right > label.toggle:nth-of-type(1)", { text: "Tools", title: "Let the model read and run things in your project folder" }],
  [".topbar__right > label.toggle:nth-of-type(1) > #tools-toggle", { type: "checkbox", title: "Let the model read and run things in your project folder" }],
  [".topbar__right > label.toggle:nth-of-type(2)", { text: "Thinking", title: "Ask the model for its reasoning" }],
  [".topbar__right > label.toggle:nth-of-type(2) > #thinking-toggle", { type: "checkbox", title: "Ask the model for its reasoning" }],
  [".topbar__right > #sandbox-off", { tag: "BUTTON", classes: ["warn-chip"], text: "Sandbox off", hidden: true, type: "button",
    title: "Commands run with your full access. Open Settings to turn the sandbox back on." }],
  [".topbar__right > #stop-btn", { tag: "BUTTON", classes: ["ghost-btn"], text: "Stop", hidden: true }],
  [".main > #stream", { classes: ["stream"], role: "log", live: "polite", text: "" }],
  [".main > #empty", { classes: ["empty"] }],
  ["#empty > .empty__title", { text: "Halvern" }],
  ["#empty > .empty__sub", { text: "Bring your own model, or run Tirro locally. Nothing you type here leaves this machine unless you pick a cloud provider." }],
  [".main > .composer > #input", { tag: "TEXTAREA", classes: ["composer__input"], rows: 1, placeholder: "Ask anything. Shift+Enter for a new line.", name: "Message" }],
  [".main > .composer > #send", { tag: "BUTTON", classes: ["send-btn"], text: "↑", name: "Send" }],
  ["body > dialog#settings-modal", { classes: ["modal"] }],
  ["#settings-modal > form.modal__inner", {}],
  ["#local-progress", { classes: ["progress"], hidden: true }],
  ["#key-status", { classes: ["help"], text: "Stored in your OS keychain, never in a file." }],
  ["#local-status", { classes: ["help"], text: "Checking…" }],
  ["#temperature-value", { classes: ["value"], text: "0.70" }],
  ["#project-root", { placeholder: "No folder chosen" }],
  ["label.check-row > #commands-unsandboxed", { tag: "INPUT", type: "checkbox" }],
  ["label.check-row", { text: "Run commands without a sandbox" }],
  ["#system-prompt", { placeholder: "Optional — overrides the default." }],
  ["#permissions-heading", { tag: "H3", text: "Permissions" }],
  ["#grant-status", { classes: ["help"], hidden: true, text: "" }],
  ["#grant-list", { tag: "UL", classes: ["grant-list"], text: "" }],
];

test("the document holds every element of the layout, in order, with its texts and names", async () => {
  await withPage({ shim: { failCommands: { get_settings: "held back" } } }, async ({ page }) => {
    const head = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      viewport: document.querySelector('meta[name="viewport"]').content,
      ids: [...document.querySelectorAll("[id]")].map((node) => node.id),
    }));
    assert.equal(head.title, "Halvern");
    assert.equal(head.lang, "en");
    assert.equal(head.viewport, "width=device-width");
    assert.deepEqual(head.ids, IDS_IN_ORDER);

    for (const [selector, want] of ELEMENTS) {
      const node = page.locator(selector);
      assert.equal(await node.count(), 1, selector);
      const got = await node.evaluate((el) => ({
        tag: el.tagName,
        classes: [...el.classList],
        text: el.textContent.trim(),
        title: el.getAttribute("title"),
        placeholder: el.getAttribute("placeholder"),
        autocomplete: el.getAttribute("autocomplete"),
        hidden: el.hidden,
        role: el.getAttribute("role"),
        live: el.getAttribute("aria-live"),
        type: el.getAttribute("type"),
        rows: el.rows,
      }));
      for (const [key, value] of Object.entries(want)) {
        if (key === "name") continue;
        assert.deepEqual(got[key], value, `${selector} ${key}`);
      }
      if (want.name) assert.equal(await page.getByRole(await node.evaluate((el) => el.tagName === "NAV" ? "navigation" : el.tagName === "TEXTAREA" ? "textbox" : "button"), { name: want.name, exact: true }).count(), 1, `${selector} accessible name`);
    }

    const hints = await page.$$eval("#empty > .empty__hints > button.hint", (nodes) => nodes.map((node) => [node.textContent, node.dataset.prompt]));
    assert.deepEqual(hints, [
      ["Parse a log line", "Write a Python function that parses an nginx access log line into a dict."],
      ["Explain an index", "Explain what a database index is, to someone who has never programmed."],
      ["Review the project", "Review this folder and tell me what it does."],
    ]);
  });
});

test("a failing start-up call shows the banner above everything and reports the failure", async () => {
  await withPage({ shim: { failCommands: { get_settings: "cannot read the data folder" } } }, async ({ page, ready }) => {
    const expected = "Halvern could not reach its own backend: cannot read the data folder. If this is a development build, check permissions/main.json.";
    assert.deepEqual(ready, { ok: false, error: expected });
    const banner = await page.evaluate(() => {
      const first = document.body.firstElementChild;
      return {
        className: first.className,
        text: first.querySelector(".banner__text").textContent,
        action: [...first.querySelectorAll("button")].map((button) => button.textContent),
        next: first.nextElementSibling.id,
      };
    });
    assert.deepEqual(banner, { className: "banner", text: expected, action: ["Retry"], next: "app" });
    // What could be drawn was drawn; nothing after the failed call was asked for.
    assert.equal(await page.locator("#conv-title").textContent(), "New conversation");
    assert.equal(await page.locator("#model-chip").textContent(), "—");
    assert.ok(await page.locator("#empty").isVisible());
    assert.deepEqual(await page.evaluate(() => window.__halvernShim.calls.map((call) => call.name)), ["get_settings"]);
  });
});

test("a start-up that reaches a command the back end lacks names it in the banner", async () => {
  await withPage({}, async ({ page, ready }) => {
    const missing = ["get_settings", "list_providers", "list_conversations"].find((name) => !host.has(name));
    if (!missing) {
      assert.deepEqual(ready, { ok: true, error: null });
      assert.equal(await page.locator(".banner").count(), 0);
      return;
    }
    assert.equal(ready.ok, false);
    assert.match(await page.locator("body > .banner").textContent(), new RegExp(`^Halvern could not reach its own backend: .*${missing}.*\\. If this is a development build, check permissions/main\\.json\\.$`));
  });
});

const TOKENS = [
  ["--bg", "#faf8f4", "#1c1917"],
  ["--bg-alt", "#f4efe6", "#232020"],
  ["--bg-input", "#f7f3ea", "#262222"],
  ["--bg-raised", "#ffffff", "#2a2624"],
  ["--line", "#e6ded2", "#3a3431"],
  ["--line-soft", "#efe8dc", "#302b29"],
  ["--ink", "#5c3d2e", "#ece5dd"],
  ["--ink-mid", "#7a5c48", "#c4b8ab"],
  ["--ink-muted", "#9c8674", "#9c8f83"],
  ["--ink-faint", "#b9a795", "#7a6f66"],
  ["--tirro", "#d4ab86", "#c9a07a"],
  ["--tirro-deep", "#c09268", "#d8b28e"],
  ["--good", "#6d8a63", "#6d8a63"],
  ["--bad", "#b4675a", "#b4675a"],
  ["--think", "#8a7fa8", "#8a7fa8"],
];

for (const [scheme, column] of [["light", 1], ["dark", 2]]) {
  test(`style tokens follow the ${scheme} appearance`, async () => {
    await withPage({ colorScheme: scheme }, async ({ page }) => {
      const values = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return names.map((name) => style.getPropertyValue(name).trim());
      }, TOKENS.map((row) => row[0]));
      assert.deepEqual(values, TOKENS.map((row) => row[column]));
      const colours = await page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        ink: getComputedStyle(document.body).color,
        sidebar: getComputedStyle(document.getElementById("sidebar")).backgroundColor,
      }));
      const rgb = (hex) => `rgb(${[1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).join(", ")})`;
      assert.deepEqual(colours, { body: rgb(TOKENS[0][column]), ink: rgb(TOKENS[6][column]), sidebar: rgb(TOKENS[1][column]) });
    });
  });
}

test("faces, sizes and the measures of the layout", async () => {
  await withPage({}, async ({ page }) => {
    const measures = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      document.getElementById("settings-modal").showModal();
      const out = {
        bodyFont: [style("body").fontSize, style("body").lineHeight, style("body").fontFamily.split(",")[0]],
        brand: [style(".brand").fontSize, style(".brand").fontFamily.split(",")[0]],
        emptyTitle: [style(".empty__title").fontSize, style(".empty__title").fontWeight],
        dialogHeading: style("#settings-heading").fontSize,
        bodyOverflow: [style("html").overflow, style("body").overflow],
        sidebarWidth: box("#sidebar").width,
        sidebarTopPadding: style(".sidebar__top").paddingLeft,
        dragRegions: [style(".sidebar__top").getPropertyValue("-webkit-app-region"), style(".topbar").getPropertyValue("-webkit-app-region"),
          style("#new-chat").getPropertyValue("-webkit-app-region"), style(".toggle").getPropertyValue("-webkit-app-region"),
          style("#tools-toggle").getPropertyValue("-webkit-app-region")],
        streamPadding: [style("#stream").paddingTop, style("#stream").paddingBottom, style("#stream").overflowY, style("#stream").scrollBehavior],
        modelChip: [style("#model-chip").fontSize, style("#model-chip").maxWidth, style("#model-chip").textOverflow],
        composer: [style(".composer").maxWidth, style("#input").maxHeight],
        send: [box("#send").width, box("#send").height, style("#send").borderRadius, style("#send").color],
        iconButton: [box("#new-chat").width, box("#new-chat").height],
        ghost: [style("#open-settings").fontSize],
        // Its width as laid out; the opening animation scales the box for a moment.
        modal: [document.getElementById("settings-modal").offsetWidth, style("#settings-modal").borderRadius, style(".row").gridTemplateColumns.split(" ")[0]],
        radius: style(":root").getPropertyValue("--radius").trim(),
        ease: style(":root").getPropertyValue("--ease").trim(),
      };
      document.getElementById("settings-modal").close();
      return out;
    });
    assert.deepEqual(measures, {
      bodyFont: ["15px", "24px", "-apple-system"],
      brand: ["20px", '"Cormorant Garamond"'],
      emptyTitle: ["46px", "400"],
      dialogHeading: "24px",
      bodyOverflow: ["hidden", "hidden"],
      sidebarWidth: 260,
      sidebarTopPadding: "78px",
      dragRegions: ["drag", "drag", "no-drag", "no-drag", "no-drag"],
      streamPadding: ["28px", "12px", "auto", "auto"],  // reduced motion: no smooth scrolling
      modelChip: ["11.5px", "130px", "ellipsis"],
      composer: ["760px", "220px"],
      send: [42, 42, "50%", "rgb(255, 255, 255)"],
      iconButton: [30, 30],
      ghost: ["12.5px"],
      modal: [620, "16px", "110px"],
      radius: "12px",
      ease: "cubic-bezier(.16, .84, .32, 1)",
    });
  });
  // The dialog narrows with the window; the stream scrolls smoothly when motion is welcome.
  await withPage({ viewport: { width: 600, height: 700 }, reducedMotion: "no-preference" }, async ({ page }) => {
    const got = await page.evaluate(() => {
      const modal = document.getElementById("settings-modal");
      modal.showModal();
      const width = modal.offsetWidth;
      modal.close();
      return { width, scroll: getComputedStyle(document.getElementById("stream")).scrollBehavior,
        slide: getComputedStyle(document.getElementById("sidebar")).transitionDuration };
    });
    assert.deepEqual(got, { width: 552, scroll: "smooth", slide: "0.28s" });
  });
});

test("reduced motion cuts every transition and animation to 0.01 ms", async () => {
  await withPage({ reducedMotion: "reduce" }, async ({ page }) => {
    const durations = await page.evaluate(() => {
      const pending = document.createElement("div");
      pending.className = "msg__body cursor";
      document.getElementById("stream").append(pending);
      const out = [
        getComputedStyle(document.getElementById("sidebar")).transitionDuration,
        getComputedStyle(document.getElementById("send")).transitionDuration,
        getComputedStyle(pending, "::after").animationDuration,
      ];
      pending.remove();
      return out;
    });
    assert.deepEqual(durations, ["1e-05s", "1e-05s", "1e-05s"]);
  });
});

test("the sidebar toggle slides the sidebar out and back", async () => {
  await withPage({}, async ({ page }) => {
    await page.click("#toggle-sidebar");
    await nextFrames(page);
    assert.deepEqual(await page.evaluate(() => {
      const sidebar = document.getElementById("sidebar");
      return [sidebar.className, getComputedStyle(sidebar).marginLeft, sidebar.getBoundingClientRect().right];
    }), ["sidebar is-hidden", "-260px", 0]);
    await page.click("#toggle-sidebar");
    assert.equal(await page.getAttribute("#sidebar", "class"), "sidebar");
  });
});

test("the composer grows with its text up to 220 px, then scrolls", async () => {
  await withPage({}, async ({ page }) => {
    const height = () => page.evaluate(() => document.getElementById("input").getBoundingClientRect().height);
    const start = await height();
    await page.fill("#input", "one\ntwo\nthree");
    const three = await height();
    assert.ok(three > start + 40, `three lines: ${three} after ${start}`);
    await page.fill("#input", Array.from({ length: 30 }, (_, i) => `line ${i}`).join("\n"));
    assert.equal(await height(), 220);
    assert.ok(await page.evaluate(() => {
      const input = document.getElementById("input");
      return input.scrollHeight > input.clientHeight && getComputedStyle(input).overflowY === "auto";
    }));
    await page.fill("#input", "");
    assert.equal(await height(), start);
  });
});

test("a hint button puts its prompt in the composer and focuses it, sending nothing", async () => {
  await withPage({}, async ({ page }) => {
    const callsBefore = await page.evaluate(() => window.__halvernShim.calls.length);
    await page.click("text=Explain an index");
    assert.equal(await page.inputValue("#input"), "Explain what a database index is, to someone who has never programmed.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "input");
    assert.equal(await page.evaluate(() => window.__halvernShim.calls.length), callsBefore);
  });
});

test("the page is served under the window's policy, which stops inline script", async () => {
  const response = await fetch(`${host.origin}/index.html`, { headers: { "X-Halvern-Token": host.token } });
  assert.equal(response.headers.get("content-security-policy"),
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: halvern:; " +
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'");
  for (const headers of [{}, { "X-Halvern-Token": "0".repeat(64) }]) {
    assert.equal((await fetch(`${host.origin}/index.html`, { headers })).status, 403);
  }
  const opened = await openPage(browser, host, {});
  try {
    const outcome = await opened.page.evaluate(() => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (event) => resolve({ directive: event.effectiveDirective, ran: Boolean(window.__inlineRan) }), { once: true });
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.append(script);
    }));
    assert.deepEqual(outcome, { directive: "script-src-elem", ran: false });
  } finally {
    await opened.context.close();
  }
});

test("the settings dialog is modal and its form closes it, under the policy too", async () => {
  // The local model's buttons are clicked for their form behaviour only: their commands are held
  // back, so no download or server start is attempted.
  const heldBack = { local_download: "held back", local_start: "held back", local_stop: "held back" };
  await withPage({ shim: { failCommands: heldBack } }, async ({ page }) => {
    const open = () => page.evaluate(() => document.getElementById("settings-modal").showModal());
    const state = () => page.evaluate(() => {
      const modal = document.getElementById("settings-modal");
      return [modal.open, modal.returnValue];
    });
    await open();
    assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-modal").matches(":modal"), getComputedStyle(document.querySelector(".modal__body")).overflowY]), [true, "auto"]);
    await page.click("#settings-modal button[aria-label='Close']");
    assert.deepEqual(await state(), [false, "close"]);
    await open();
    await page.click("#save-settings");
    // Save closes the dialog once the settings are stored.
    await page.waitForFunction(() => !document.getElementById("settings-modal").open);
    assert.deepEqual(await state(), [false, "save"]);
    await open();
    // Buttons inside the sections do not submit.
    for (const id of ["save-key", "clear-key", "local-download", "local-start", "local-stop", "pick-root"]) await page.click(`#${id}`);
    assert.deepEqual(await state(), [true, "save"]);
    await page.keyboard.press("Escape");
    assert.equal((await state())[0], false);
  });
});
