// The real window under Xvfb opening a stored conversation with tool cards: start-up must complete
// and the policy hold, as in the bare self-test, and the screenshot shows the conversation's end.
// usage: node window_conversation.mjs HALVERN_BINARY SCREENSHOT_PATH HOME_FOLDER
//
// The home folder is kept between runs, as the session's document portal may hold a mount in it;
// its conversations are replaced at each run.

import { spawnSync } from "node:child_process";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { conversation, message, sampleConversation } from "./fixtures.mjs";

const [binary, screenshot, home] = process.argv.slice(2);
const folder = path.join(home, "data", "Halvern", "conversations");
await rm(folder, { recursive: true, force: true });
await mkdir(folder, { recursive: true });
for (const stored of [sampleConversation(), conversation("Older question", [message("user", "What is a B-tree?")], "2025-03-01T08:00:00.000Z")]) {
  await writeFile(path.join(folder, `${stored.id}.json`), JSON.stringify(stored, null, 2));
}
await mkdir(path.dirname(screenshot), { recursive: true });
const run = spawnSync("xvfb-run", ["-a", "-s", "-screen 0 1280x900x24", binary, "--self-test", "--screenshot", screenshot], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") },
  stdio: "inherit",
  timeout: 120000,
});
process.exitCode = run.status ?? 1;
