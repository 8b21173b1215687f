// The approval card says what the call will do, read from the very value the tool gets: drawn by
// the page's own render.js in the browser, and end to end through the loop and the back end.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { access, mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser, withScenario } from "../harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const PADDED = `{"program":"ls","args":["-la"]${" ".repeat(600)},"program":"sh","args":["-c","touch x"]}`;
const INVALID = "The arguments were not valid JSON, so the call was not run.";

// Draws the card of `call` with the page's render.js and reads it back: the rows of what it says
// ([label, value] for a field, ["note", text], ["content", text] for a block of text), the
// escapes drawn, the "Show all" buttons, the decision buttons, and the grains a standing answer
// can be given at ({offered, chosen}, null when none is).
function drawCard(page, call, reveal = false) {
  return page.evaluate(({ call, reveal }) => {
    const card = window.__render.renderApprovalCard(call);
    document.getElementById("stream").append(card);
    const more = () => [...card.querySelectorAll(".tool__more")].map((button) => button.textContent);
    const shownMore = more();
    if (reveal) for (const button of card.querySelectorAll(".tool__more")) button.click();
    const rows = [...card.querySelector(".tool__args").children].map((node) => {
      if (node.classList.contains("tool__field")) {
        const [label, ...values] = node.children;
        return [label.textContent, values.map((value) => value.textContent).join("")];
      }
      if (node.classList.contains("tool__content")) return ["content", node.textContent];
      return [node.className.replace("tool__", ""), node.textContent];
    });
    const read = {
      name: card.querySelector(".tool__name").textContent,
      invalid: card.classList.contains("tool--invalid"),
      rows,
      escapes: [...card.querySelectorAll(".tool__args .tool__esc")].map((mark) => mark.textContent),
      more: shownMore,
      decisions: [...card.querySelectorAll("button[data-decision]")].map((button) => button.textContent),
      direction: card.dir,
      grains: null,
    };
    const select = card.querySelector(".tool__grants select");
    const only = card.querySelector(".tool__grants .tool__grain-only");
    if (select) {
      read.grains = { offered: [...select.options].map((option) => option.textContent), chosen: select.selectedOptions[0].textContent };
    } else if (only) {
      read.grains = { offered: [only.textContent], chosen: only.textContent };
    }
    card.remove();
    return read;
  }, { call, reveal });
}

const ALL = ["Allow once", "Deny", "Always allow", "Never allow"];
const ONE_OFF = ["Allow once", "Deny"];
const wholeTool = (name) => ({ offered: [`every ${name} call`], chosen: `every ${name} call` });
const folderOf = (name, folder) => ({ offered: [`${name} in ${folder}`, `every ${name} call`], chosen: `${name} in ${folder}` });
// A command's grains: the exact command, its first 1..8 tokens, the whole tool; chosen, the first two.
const commandGrains = (...tokens) => {
  const prefixes = tokens.slice(0, 8).map((_, index) => `${tokens.slice(0, index + 1).join(" ")} …`);
  return { offered: ["this exact command", ...prefixes, "every run_command call"], chosen: prefixes[Math.min(2, tokens.length) - 1] };
};

test("the approval card shows each tool's call as the tool will receive it, and marks what would not show", async (t) => {
  await withScenario(browser, t, { needs: ["list_conversations"] }, async ({ page }) => {
    // Counted in UTF-8 bytes, as written: 1,192 code units but 1,492 bytes.
    const contentLines = Array.from({ length: 100 }, (_, i) => `line ${i + 1} — é`);
    const content = `${contentLines.join("\n")}\n`;
    const manyArgs = Array.from({ length: 50 }, (_, i) => `--flag-${i}`);
    const longUrl = `https://example.com/${"a".repeat(3000)}?q=1`;
    const cases = [
      {
        name: "a padded second program is refused, not hidden",
        call: { name: "run_command", arguments: PADDED },
        expect: {
          invalid: true,
          rows: [
            ["invalid", "These arguments are not valid JSON (duplicate member name “program” at position 631), so the call will not run. Allowing it only tells the model so."],
            ["content", PADDED],
          ],
          escapes: [], more: [], decisions: ONE_OFF, grains: null,
        },
      },
      {
        name: "escaped letters are shown as the letters the program gets",
        call: { name: "run_command", arguments: '{"program":"\\u0073\\u0068","args":["-c","echo \\"hi\\""],"timeout_ms":5000}' },
        expect: {
          invalid: false,
          rows: [["program", '"sh"'], ["args", '"-c"'], ["", '"echo \\"hi\\""'], ["time limit", "5 s"]],
          escapes: [], more: [], decisions: ALL, grains: commandGrains("sh", "-c", '"echo \\"hi\\""'),
        },
      },
      {
        name: "a right-to-left override in an argument is drawn as its code point",
        call: { name: "run_command", arguments: '{"program":"cat","args":["report\\u202Etxt.exe","a\\u200Bb"],"timeout_ms":999999999}' },
        expect: {
          invalid: false,
          rows: [["program", '"cat"'], ["args", '"report\\u{202e}txt.exe"'], ["", '"a\\u{200b}b"'],
            ["time limit", "300 s (999,999,999 ms asked; the limit is 1 s to 300 s)"]],
          escapes: ["\\u{202e}", "\\u{200b}"], more: [], decisions: ALL,
          // Drawn in the choice too, where the override would reorder the name.
          grains: commandGrains("cat", '"report\\u{202e}txt.exe"', '"a\\u{200b}b"'),
        },
      },
      {
        name: "a long argument list shows twenty, then all on request",
        call: { name: "run_command", arguments: JSON.stringify({ program: "make", args: [...manyArgs, 7, null] }) },
        expect: {
          invalid: false,
          rows: [["program", '"make"'], ...manyArgs.slice(0, 20).map((arg, i) => [i === 0 ? "args" : "", `"${arg}"`]),
            ["", "Show all (30 more arguments)"], ["note", "2 elements of args that are not text will be left out."]],
          escapes: [], more: ["Show all (30 more arguments)"], decisions: ALL, grains: commandGrains("make", ...manyArgs),
        },
        revealed: [["program", '"make"'], ...manyArgs.map((arg, i) => [i === 0 ? "args" : "", `"${arg}"`]),
          ["note", "2 elements of args that are not text will be left out."]],
      },
      {
        name: "a long argument is cut short in the grain's name, inside its quotes when it has them",
        call: { name: "run_command", arguments: JSON.stringify({ program: "echo", args: ["x".repeat(100), `a ${"y".repeat(60)}`] }) },
        expect: {
          invalid: false,
          rows: [["program", '"echo"'], ["args", `"${"x".repeat(100)}"`], ["", `"a ${"y".repeat(60)}"`]],
          escapes: [], more: [], decisions: ALL,
          grains: commandGrains("echo", `${"x".repeat(40)}…`, `"a ${"y".repeat(38)}…"`),
        },
      },
      {
        name: "a long file shows its size and first lines, then all on request",
        call: { name: "write_file", arguments: JSON.stringify({ path: "notes/a.txt", content, mode: "0777" }) },
        expect: {
          invalid: false,
          rows: [["path", '"notes/a.txt"'], ["content", "1 KB (1,492 bytes), 100 lines"],
            ["content", `${contentLines.slice(0, 12).join("\n")}\n…Show all (88 more lines)`], ["ignored", "“mode”"]],
          escapes: [], more: ["Show all (88 more lines)"], decisions: ALL, grains: folderOf("write_file", "notes"),
        },
        revealed: [["path", '"notes/a.txt"'], ["content", "1 KB (1,492 bytes), 100 lines"], ["content", content], ["ignored", "“mode”"]],
      },
      {
        name: "read_file: the path, a missing one said so",
        call: { name: "read_file", arguments: '{"path":"src/main.cpp"}' },
        expect: { invalid: false, rows: [["path", '"src/main.cpp"']], escapes: [], more: [], decisions: ALL, grains: folderOf("read_file", "src") },
      },
      {
        name: "read_file with a path that is not text",
        call: { name: "read_file", arguments: '{"path":["a"]}' },
        expect: {
          invalid: false, rows: [["note", "Missing path (it must be text), so the call will fail without running."]],
          escapes: [], more: [], decisions: ALL, grains: wholeTool("read_file"),
        },
      },
      {
        name: "list_dir without a path lists the project folder",
        call: { name: "list_dir", arguments: "" },
        expect: {
          invalid: false, rows: [["path", '"." (the project folder: no path given)']], escapes: [], more: [], decisions: ALL,
          grains: { offered: ["list_dir anywhere in this project", "every list_dir call"], chosen: "list_dir anywhere in this project" },
        },
      },
      {
        name: "search_project: the pattern and the file filter",
        call: { name: "search_project", arguments: '{"pattern":"fn\\\\s+main","glob":".rs"}' },
        expect: {
          invalid: false, rows: [["pattern", '"fn\\\\s+main"'], ["files ending in", '".rs"']], escapes: [], more: [], decisions: ALL,
          grains: { offered: ["search_project anywhere in this project", "every search_project call"], chosen: "search_project anywhere in this project" },
        },
      },
      {
        name: "web_fetch: the whole address",
        call: { name: "web_fetch", arguments: JSON.stringify({ url: longUrl }) },
        expect: {
          invalid: false, rows: [["url", `"${longUrl}"`]], escapes: [], more: [], decisions: ALL,
          grains: { offered: ["web_fetch of example.com", "every web_fetch call"], chosen: "web_fetch of example.com" },
        },
      },
      {
        name: "web_search: the query",
        call: { name: "web_search", arguments: '{"query":"gtk \\u2066drop\\u2069"}' },
        expect: {
          invalid: false, rows: [["query", '"gtk \\u{2066}drop\\u{2069}"']], escapes: ["\\u{2066}", "\\u{2069}"], more: [], decisions: ALL,
          grains: wholeTool("web_search"),
        },
      },
      {
        name: "an unknown tool shows its arguments whole",
        call: { name: "delete\u202eall", arguments: '{"b":[1,2],"a":"x"}' },
        expect: {
          invalid: false,
          rows: [["note", "There is no tool of this name, so the call will fail without running. Its arguments:"],
            ["content", '{\n  "b": [\n    1,\n    2\n  ],\n  "a": "x"\n}']],
          // The back end keeps no rule for a tool it does not have.
          escapes: [], more: [], decisions: ONE_OFF, grains: null,
        },
        tool: "delete\\u{202e}all",
      },
      {
        name: "nesting past the limit is refused",
        call: { name: "read_file", arguments: `${"[".repeat(513)}${"]".repeat(513)}` },
        expect: {
          invalid: true,
          rows: [["invalid", "These arguments are not valid JSON (nested deeper than 512 levels at position 512), so the call will not run. Allowing it only tells the model so."],
            ["content", `${"[".repeat(513)}${"]".repeat(513)}`]],
          escapes: [], more: [], decisions: ONE_OFF, grains: null,
        },
      },
    ];
    for (const entry of cases) {
      const drawn = await drawCard(page, entry.call);
      assert.deepEqual(drawn, { name: entry.tool ?? entry.call.name, direction: "ltr", ...entry.expect }, entry.name);
      if (entry.revealed) assert.deepEqual((await drawCard(page, entry.call, true)).rows, entry.revealed, `${entry.name}, all shown`);
    }
  });
});

const CHAT = ["list_providers", "list_conversations", "stream_chat", "tool_specs", "run_tool"];

test("a call whose card cannot show one value is never run; the card's value is the one the tool runs with", async (t) => {
  let root;
  await withScenario(browser, t, {
    needs: CHAT,
    settings: async (host) => {
      root = path.join(host.home, "project");
      await mkdir(root, { recursive: true });
      await writeFile(path.join(root, "notes.txt"), "the notes\n");
      return { tools_enabled: true, project_root: root };
    },
    fake: {
      turns: [
        { tool_calls: [{ name: "run_command", arguments: PADDED }, { name: "read_file", arguments: '{"path":"\\u006eotes.txt"}' }] },
        { text: "Done." },
      ],
    },
  }, async ({ host, page }) => {
    await page.fill("#input", "Go");
    await page.press("#input", "Enter");
    const card = page.locator("#stream > .tool--approval");
    await card.waitFor();
    assert.deepEqual(await card.evaluate((node) => [node.classList.contains("tool--invalid"),
      [...node.querySelectorAll("button[data-decision]")].map((button) => button.textContent)]), [true, ["Allow once", "Deny"]]);
    await card.getByRole("button", { name: "Allow once" }).click();

    const second = page.locator("#stream > .tool--approval:not(.tool--invalid)");
    await second.waitFor();
    assert.equal(await second.locator(".tool__value").textContent(), '"notes.txt"');
    await second.getByRole("button", { name: "Allow once" }).click();
    await page.waitForFunction(() => window.__halvernShim.calls.filter((call) => call.name === "stream_chat").length >= 2 &&
      !window.__app.pageState.streaming);

    const runs = await page.evaluate(() => window.__halvernShim.calls.filter((call) => call.name === "run_tool").map((call) => call.args));
    assert.deepEqual(runs, [{ name: "read_file", arguments: { path: "notes.txt" } }]);
    await assert.rejects(access(path.join(root, "x")));
    const id = await page.evaluate(() => window.__app.pageState.conversation.id);
    const stored = (await host.invoke("load_conversation", { id })).result;
    assert.deepEqual(stored.messages.find((entry) => entry.tool_calls).tool_calls, [
      { name: "run_command", arguments: PADDED, output: INVALID, ok: false },
      { name: "read_file", arguments: '{"path":"\\u006eotes.txt"}', output: "the notes\n", ok: true },
    ]);
  });
});
