// Stored conversations in the on-disk form, for seeding the test host and the page state.

let serial = 0;

export function conversationId(label) {
  serial += 1;
  return `test-${label}-${serial}`.replace(/[^A-Za-z0-9_-]/g, "-");
}

export function message(role, content, extra = {}) {
  return { role, content, ...extra, created_at: extra.created_at ?? "2025-03-01T10:00:00.000Z" };
}

export function toolCall(name, args, output, ok = true) {
  return { name, arguments: JSON.stringify(args), output, ok };
}

export function conversation(title, messages, updatedAt = "2025-03-01T10:00:00.000Z", id = conversationId(title)) {
  return { id, title, provider: "local", model: "tirro-code-1.7b", updated_at: updatedAt, messages };
}

const ANSWER = [
  "## Parsing the line",
  "The **combined** log format has nine fields; a regular expression is the *simplest* reliable way.",
  "```python",
  "import re",
  "",
  "LINE = re.compile(r'(?P<ip>\\S+) \\S+ \\S+ \\[(?P<time>[^\\]]+)\\] \"(?P<request>[^\"]*)\" (?P<status>\\d{3}) (?P<size>\\S+)')",
  "",
  "def parse(line: str) -> dict | None:",
  "    match = LINE.match(line)",
  "    return match.groupdict() if match else None",
  "```",
  "What it gives you:",
  "1. the client address as `ip`",
  "2. the time stamp, unparsed",
  "3. the request line and the `status` code",
  "- Sizes of `-` mean no body.",
  "- See [the log format](https://nginx.org/en/docs/http/ngx_http_log_module.html) for the rest.",
].join("\n");

// A realistic conversation: a question, an answer with thinking, code, lists and a link, a tool
// round (record, results message, continuation), and a user message with line breaks.
export function sampleConversation(title = "Parse an nginx log line", updatedAt = "2025-03-02T09:30:00.000Z") {
  return conversation(title, [
    message("user", "Write a Python function that parses an nginx access log line into a dict."),
    message("assistant", ANSWER, { thinking: "The user wants the combined format.\nA compiled pattern keeps it fast." }),
    message("user", "Check it against the sample in my project:\n  logs/sample.log"),
    message("assistant", "", {
      tool_calls: [
        toolCall("read_file", { path: "logs/sample.log" }, '127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 612\n'),
        toolCall("run_command", { program: "python3", args: ["-m", "pytest", "-q"] }, "error: no tests ran in 0.01s", false),
      ],
    }),
    message("tool", "Tool results:\n\nTool `read_file` returned:\n\n127.0.0.1 ...\n\nContinue from this. Do not repeat the call unless you need different arguments."),
    message("assistant", "The sample line parses: `status` is **200** and `size` is 612."),
  ], updatedAt);
}

// A long conversation for redraw-cost measurements: `count` stored messages with code blocks,
// lists and tool cards, alternating user and assistant.
export function longConversation(count) {
  const messages = [];
  for (let index = 0; messages.length < count; index += 1) {
    messages.push(message("user", `Question ${index}: how does step ${index} work?\nPlease be brief.`));
    if (messages.length >= count) break;
    const extra = index % 3 === 0
      ? { tool_calls: [toolCall("list_files", { path: `src/part${index}` }, Array.from({ length: 8 }, (_, i) => `file_${i}.rs`).join("\n"))] }
      : { thinking: `Step ${index} depends on the previous one.` };
    messages.push(message("assistant", `${ANSWER}\n\nStep **${index}** is done.`, extra));
  }
  return conversation(`Long conversation of ${count}`, messages, "2025-03-03T12:00:00.000Z");
}
