// Standing answers to tool calls, as the page deals with them: the grains a call can be granted
// or refused at, and the back end's answers about decisions and rules read defensively. Pure
// functions, no page state; the back end decides and stores, the page only offers and shows.

// How many leading tokens of a command the card offers as a prefix: past this the exact command
// is the useful grain.
export const PREFIX_TOKENS_OFFERED = 8;

// The tools that a run of puts content from outside the project into the conversation.
export const WEB_TOOLS = ["web_fetch", "web_search"];

const FILE_TOOLS = ["read_file", "write_file", "list_dir", "search_project"];
const KNOWN_TOOLS = [...FILE_TOOLS, "run_command", "web_fetch", "web_search"];

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const stringMember = (members, name) => (typeof members[name] === "string" ? members[name] : undefined);

// The program and arguments a command runs with, as the back end reads them: a text program and
// the text elements of a list of arguments. Null without a usable program.
export function commandArgv(value) {
  const members = isObject(value) ? value : {};
  const program = stringMember(members, "program");
  if (program === undefined || program === "") return null;
  const args = Array.isArray(members.args) ? members.args.filter((arg) => typeof arg === "string") : [];
  return [program, ...args];
}

// The project folder a file tool's call works in, relative to the project ("." for the project
// itself); null when the path is one the tool refuses (absolute, with "..", empty) or not text.
// read_file and write_file work in the folder holding the path, list_dir in the path itself,
// search_project in the whole project.
export function callFolder(name, value) {
  if (name === "search_project") return ".";
  const members = isObject(value) ? value : {};
  const path = stringMember(members, "path") ?? (name === "list_dir" && !Object.hasOwn(members, "path") ? "." : undefined);
  if (path === undefined || path.startsWith("/") || path.includes("\0")) return null;
  const names = path.split("/").filter((part) => part !== "" && part !== ".");
  if (names.includes("..")) return null;
  if (name === "list_dir") return names.length === 0 ? "." : names.join("/");
  if (names.length === 0) return null;
  return names.length === 1 ? "." : names.slice(0, -1).join("/");
}

// The host of a web_fetch address, lower-cased, without user or port; null for anything but an
// http or https address.
export function urlHost(value) {
  const url = isObject(value) ? stringMember(value, "url") : undefined;
  if (url === undefined) return null;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  return parsed.hostname === "" ? null : parsed.hostname.toLowerCase();
}

// The grains a call of `name` with the parsed arguments `value` can be allowed or refused at,
// narrowest first, each {grain, pattern} with what the card needs to name it (`argv` for a
// command, `folder`, `host`), and the one chosen before the user picks: {grains, initial}. An
// unknown tool has none: the back end refuses grants for it.
//   run_command: "exact" (every argument), "prefix" (the first 1..n tokens, token-wise), "tool"
//   read_file, write_file, list_dir, search_project: "folder", "tool"
//   web_fetch: "host", "tool"; web_search: "tool"
export function callGrains(name, value) {
  if (!KNOWN_TOOLS.includes(name)) return { grains: [], initial: -1 };
  const grains = [];
  let initial = 0;
  if (name === "run_command") {
    const argv = commandArgv(value);
    if (argv) {
      grains.push({ grain: "exact", argv, pattern: { argv, exact: true } });
      const longest = Math.min(argv.length, PREFIX_TOKENS_OFFERED);
      for (let count = 1; count <= longest; count += 1) {
        const prefix = argv.slice(0, count);
        grains.push({ grain: "prefix", argv: prefix, pattern: { argv: prefix, exact: false } });
      }
      // The program and its first argument: `git log …` rather than every git command.
      initial = Math.min(2, argv.length);
    }
  } else if (FILE_TOOLS.includes(name)) {
    const folder = callFolder(name, value);
    if (folder !== null) grains.push({ grain: "folder", folder, pattern: { folder } });
  } else if (name === "web_fetch") {
    const host = urlHost(value);
    if (host !== null) grains.push({ grain: "host", host, pattern: { host } });
  }
  grains.push({ grain: "tool", pattern: {} });
  return { grains, initial };
}

const DECISIONS = ["run", "ask", "refuse"];

// What decide_tool_call answered: {decision, reason}. Anything but a known decision is a plain
// ask, so that a back end that cannot say never lets a call through.
export function readDecision(answer) {
  if (!isObject(answer) || !DECISIONS.includes(answer.decision)) return { decision: "ask", reason: "" };
  return { decision: answer.decision, reason: typeof answer.reason === "string" ? answer.reason.trim() : "" };
}

// What list_grants answered, for the list: {rules, problem}, each rule {id, tool, kind,
// description, created, project, builtIn}, members the back end left out or got wrong being null (an id of
// null cannot be removed). A rule for a whole tool is described as the card names it. Throws with
// the text to show for an answer without a list.
export function readGrantList(answer) {
  if (!isObject(answer) || !Array.isArray(answer.rules)) throw new Error("The back end's answer has no list of rules.");
  const text = (member) => (typeof member === "string" && member.trim() !== "" ? member : null);
  const rules = answer.rules.filter(isObject).map((rule) => {
    const id = text(rule.id);
    const tool = text(rule.tool);
    const wholeTool = tool !== null && isObject(rule.pattern) && Object.keys(rule.pattern).length === 0;
    return {
      id,
      tool,
      kind: rule.kind === "allow" || rule.kind === "deny" ? rule.kind : null,
      description: wholeTool ? `every ${tool} call` : text(rule.description) ?? tool,
      created: text(rule.created),
      project: text(rule.project),
      // The defaults come with the program and carry no creation time.
      builtIn: id !== null && id.startsWith("default:"),
    };
  });
  return { rules, problem: text(answer.problem) };
}

// The creation time as the list shows it: "2026-12-13 20:45 UTC"; the text as it is when it is
// not the back end's form.
export function shownCreated(created) {
  const found = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d)(?::\d\d(?:\.\d+)?)?Z$/.exec(created ?? "");
  return found ? `${found[1]} ${found[2]} UTC` : created;
}
