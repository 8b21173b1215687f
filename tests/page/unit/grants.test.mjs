// The grains a call can be granted at and the back end's answers about decisions and rules, read
// as the page reads them.

import { test } from "node:test";
import assert from "node:assert/strict";

import { PREFIX_TOKENS_OFFERED, callFolder, callGrains, readDecision, readGrantList, shownCreated, urlHost }
  from "../../../ui/assets/grants.js";

const TOOL = { grain: "tool", pattern: {} };
const exact = (argv) => ({ grain: "exact", argv, pattern: { argv, exact: true } });
const prefix = (argv) => ({ grain: "prefix", argv, pattern: { argv, exact: false } });
const folder = (name) => ({ grain: "folder", folder: name, pattern: { folder: name } });
const host = (name) => ({ grain: "host", host: name, pattern: { host: name } });

test("a call's grains: the command exact and by leading tokens, the folder, the host, the whole tool", () => {
  const many = Array.from({ length: 12 }, (_, index) => `a${index}`);
  const cases = [
    ["git log --oneline", "run_command", { program: "git", args: ["log", "--oneline"] },
      { grains: [exact(["git", "log", "--oneline"]), prefix(["git"]), prefix(["git", "log"]), prefix(["git", "log", "--oneline"]), TOOL], initial: 2 }],
    ["a program alone: its prefix is the program", "run_command", { program: "ls" },
      { grains: [exact(["ls"]), prefix(["ls"]), TOOL], initial: 1 }],
    ["arguments that are not text are left out, as the tool leaves them", "run_command", { program: "make", args: [1, "all", null] },
      { grains: [exact(["make", "all"]), prefix(["make"]), prefix(["make", "all"]), TOOL], initial: 2 }],
    ["args that is not a list gives none", "run_command", { program: "make", args: "all" },
      { grains: [exact(["make"]), prefix(["make"]), TOOL], initial: 1 }],
    ["a long command offers only its first tokens as prefixes", "run_command", { program: "x", args: many },
      { grains: [exact(["x", ...many]), ...Array.from({ length: PREFIX_TOKENS_OFFERED }, (_, index) => prefix(["x", ...many].slice(0, index + 1))), TOOL], initial: 2 }],
    ["no program: only the whole tool", "run_command", { args: ["x"] }, { grains: [TOOL], initial: 0 }],
    ["an empty program: only the whole tool", "run_command", { program: "" }, { grains: [TOOL], initial: 0 }],
    ["read_file: the folder holding the file", "read_file", { path: "src/app/main.c" }, { grains: [folder("src/app"), TOOL], initial: 0 }],
    ["write_file at the root: the project", "write_file", { path: "notes.txt", content: "" }, { grains: [folder("."), TOOL], initial: 0 }],
    ["list_dir: the folder itself", "list_dir", { path: "src/" }, { grains: [folder("src"), TOOL], initial: 0 }],
    ["list_dir without a path: the project", "list_dir", {}, { grains: [folder("."), TOOL], initial: 0 }],
    ["search_project: the project", "search_project", { pattern: "x" }, { grains: [folder("."), TOOL], initial: 0 }],
    ["web_fetch: the host", "web_fetch", { url: "https://Docs.Example.com:8443/a?b" }, { grains: [host("docs.example.com"), TOOL], initial: 0 }],
    ["web_fetch of an address it cannot fetch: only the whole tool", "web_fetch", { url: "file:///etc/passwd" }, { grains: [TOOL], initial: 0 }],
    ["web_search: only the whole tool", "web_search", { query: "x" }, { grains: [TOOL], initial: 0 }],
    ["arguments that are not an object", "read_file", ["src/a"], { grains: [TOOL], initial: 0 }],
    ["an unknown tool: nothing, the back end keeps no rule for it", "delete_all", {}, { grains: [], initial: -1 }],
  ];
  for (const [name, tool, value, expected] of cases) assert.deepEqual(callGrains(tool, value), expected, name);
});

test("the folder of a path is found only where the tool would find the path", () => {
  const cases = [
    ["read_file", { path: "./src//app/./main.c" }, "src/app"],
    ["read_file", { path: "main.c" }, "."],
    ["read_file", { path: "/etc/passwd" }, null],
    ["read_file", { path: "src/../../secret" }, null],
    ["read_file", { path: "src/..hidden/a" }, "src/..hidden"],
    ["read_file", { path: "" }, null],
    ["read_file", { path: "./" }, null],
    ["read_file", { path: "a\u0000b/c" }, null],
    ["read_file", { path: 5 }, null],
    ["read_file", {}, null],
    ["list_dir", { path: "." }, "."],
    ["list_dir", { path: "docs/api/" }, "docs/api"],
    ["list_dir", { path: null }, null],
    ["list_dir", { path: ".." }, null],
  ];
  for (const [tool, value, expected] of cases) assert.equal(callFolder(tool, value), expected, `${tool} ${JSON.stringify(value)}`);
});

test("the host of an address is the one fetched: lower-cased, without user or port", () => {
  const cases = [
    [{ url: "https://user:pw@Example.COM:8080/x" }, "example.com"],
    [{ url: "http://[::1]:8000/" }, "[::1]"],
    [{ url: "http://127.0.0.1/" }, "127.0.0.1"],
    [{ url: "ftp://example.com/" }, null],
    [{ url: "not a url" }, null],
    [{ url: 42 }, null],
    [{}, null],
    [null, null],
  ];
  for (const [value, expected] of cases) assert.equal(urlHost(value), expected, JSON.stringify(value));
});

test("a decision the back end cannot give is a plain ask", () => {
  const cases = [
    [{ decision: "run", reason: "Allowed by your rule: `git status`" }, { decision: "run", reason: "Allowed by your rule: `git status`" }],
    [{ decision: "refuse", reason: " The user does not allow `git push`. " }, { decision: "refuse", reason: "The user does not allow `git push`." }],
    [{ decision: "ask", reason: "" }, { decision: "ask", reason: "" }],
    [{ decision: "refuse" }, { decision: "refuse", reason: "" }],
    [{ decision: "run", reason: 5 }, { decision: "run", reason: "" }],
    [{ decision: "RUN", reason: "x" }, { decision: "ask", reason: "" }],
    [{ reason: "x" }, { decision: "ask", reason: "" }],
    [["run"], { decision: "ask", reason: "" }],
    [null, { decision: "ask", reason: "" }],
    ["run", { decision: "ask", reason: "" }],
  ];
  for (const [answer, expected] of cases) assert.deepEqual(readDecision(answer), expected, JSON.stringify(answer));
});

test("the list of rules is read member by member; what is missing or wrong shows as unknown", () => {
  const answer = {
    rules: [
      { id: "settings:read_file", tool: "read_file", kind: "allow", pattern: {}, description: "read_file" },
      { id: "default:git-push", tool: "run_command", kind: "deny", pattern: { argv: ["git", "push"], exact: false }, description: "`git push …`" },
      { id: "r1", tool: "web_fetch", kind: "allow", pattern: { host: "example.com" }, created: "2026-12-13T20:45:01Z", project: "/home/u/app",
        description: "web_fetch of example.com" },
      { tool: "list_dir", kind: "maybe", description: "  " },
      { id: 7, kind: "deny", pattern: {} },
      "not a rule",
      null,
    ],
    problem: "grants.json could not be read: bad",
  };
  assert.deepEqual(readGrantList(answer), {
    rules: [
      { id: "settings:read_file", tool: "read_file", kind: "allow", description: "every read_file call", created: null, project: null, builtIn: false },
      { id: "default:git-push", tool: "run_command", kind: "deny", description: "`git push …`", created: null, project: null, builtIn: true },
      { id: "r1", tool: "web_fetch", kind: "allow", description: "web_fetch of example.com", created: "2026-12-13T20:45:01Z", project: "/home/u/app",
        builtIn: false },
      { id: null, tool: "list_dir", kind: null, description: "list_dir", created: null, project: null, builtIn: false },
      { id: null, tool: null, kind: "deny", description: null, created: null, project: null, builtIn: false },
    ],
    problem: "grants.json could not be read: bad",
  });
  assert.deepEqual(readGrantList({ rules: [], problem: 3 }), { rules: [], problem: null });
  for (const bad of [null, [], { rules: "x" }, { problem: "p" }]) {
    assert.throws(() => readGrantList(bad), { message: "The back end's answer has no list of rules." }, JSON.stringify(bad));
  }
  for (const [created, shown] of [
    ["2026-12-13T20:45:01Z", "2026-12-13 20:45 UTC"],
    ["2026-12-13T20:45:01.250Z", "2026-12-13 20:45 UTC"],
    ["yesterday", "yesterday"],
  ]) assert.equal(shownCreated(created), shown);
});
