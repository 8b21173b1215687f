import { test } from "node:test";
import assert from "node:assert/strict";

import { PROMPT_PRESETS, countWords, defaultSystemPrompt, presetIdFor, promptHint } from "../../../ui/assets/presets.js";

const byId = Object.fromEntries(PROMPT_PRESETS.map((preset) => [preset.id, preset]));
const ADVICE = "past ~300 the prompt starts to crowd out the persona.";

test("three presets in order, with their labels and hints", () => {
  assert.deepEqual(PROMPT_PRESETS.map((preset) => [preset.id, preset.label, preset.hint]), [
    ["professional", "Professional", "Voice, craft and aesthetic judgement. Good default for general work."],
    ["local-code", "Local code", "Tool-aware. Measured best of four variants at 4/6 on tool selection — the ceiling for this model."],
    ["default", "Minimal", "Shortest. Closest to the persona the model was trained with."],
  ]);
});

test("the preset texts keep their lines, blank lines, em dashes and table columns", () => {
  const lines = (id) => byId[id].text.split("\n");
  assert.deepEqual(PROMPT_PRESETS.map((preset) => lines(preset.id).length), [23, 7, 1]);
  for (const preset of PROMPT_PRESETS) {
    assert.ok(!preset.text.endsWith("\n"), preset.id);
    assert.equal(preset.text, preset.text.trim(), preset.id);
  }
  const professional = lines("professional");
  assert.equal(professional[0], "You are Tirro, a small, careful intelligence made by Halvern, running on this machine.");
  assert.deepEqual(professional.map((line, index) => (line === "" ? index : null)).filter((index) => index !== null),
    [1, 4, 7, 9, 15, 17, 20]);
  const table = professional.slice(10, 15);
  assert.deepEqual(table.map((line) => [line.slice(0, 2), line.slice(2, 13).trim(), line[13] !== " "]), [
    ["  ", "Space", true], ["  ", "Colour", true], ["  ", "Type", true], ["  ", "Layout", true], ["  ", "Motion", true],
  ]);
  assert.equal(table[4], "  Motion     short, and only to explain what just changed");
  assert.ok(professional[3].includes("the caveat \u2014 and only"));
  assert.equal(lines("local-code")[4], "When you call a tool, call it alone \u2014 do not also write the answer you expect. Read the result, then answer from it.");
  assert.deepEqual(lines("local-code").map((line) => line === ""), [false, true, false, true, false, true, false]);
  assert.ok(byId.default.text.startsWith("You are a careful, direct assistant running inside a desktop app."));
  assert.ok(byId.default.text.endsWith("prefer reading a file over guessing at its contents."));
});

test("presetIdFor: empty is Minimal, a preset's text with other ends is that preset, anything else is custom", () => {
  const localCode = byId["local-code"].text;
  const cases = [
    ["absent", undefined, "default"],
    ["null", null, "default"],
    ["empty", "", "default"],
    ["only spaces", "   ", "custom"],
    ["professional exactly", byId.professional.text, "professional"],
    ["local code with blank lines after", `${localCode}\n\n\n`, "local-code"],
    ["local code with spaces around", `  \n${localCode}  `, "local-code"],
    ["minimal exactly", byId.default.text, "default"],
    ["one word changed", localCode.replace("project folder", "project directory"), "custom"],
    ["inner line break removed", localCode.replace("\n\n", "\n"), "custom"],
    ["own prompt", "Answer in French.", "custom"],
  ];
  for (const [name, text, expected] of cases) assert.equal(presetIdFor(text), expected, name);
});

test("the hint counts the words of the prompt after trimming", () => {
  assert.deepEqual(["", "   ", "one", "  two words ", "a\n\nb\tc  d"].map(countWords), [0, 0, 1, 2, 4]);
  assert.equal(promptHint("default", ""), `Shortest. Closest to the persona the model was trained with. (0 words; ${ADVICE})`);
  assert.equal(promptHint("professional", "one two three"), `Voice, craft and aesthetic judgement. Good default for general work. (3 words; ${ADVICE})`);
  assert.equal(promptHint("custom", " Answer in French. "), `3 words; ${ADVICE}`);
  assert.equal(promptHint("local-code", byId["local-code"].text), `${byId["local-code"].hint} (71 words; ${ADVICE})`);
});

test("the built-in system prompt: Local code for the local model, Minimal for every other provider", () => {
  assert.equal(defaultSystemPrompt("local"), byId["local-code"].text);
  for (const provider of ["openai", "anthropic", "gemini", "openrouter", "other"]) {
    assert.equal(defaultSystemPrompt(provider), byId.default.text, provider);
  }
});
