/*
 * Compares the compact JSON dump of the tool catalogue with a literal, so any change to wording,
 * member order or escaping fails the test.
 */
#include <gtest/gtest.h>

#include "tools/catalogue.h"

namespace halvern {
namespace {

// The catalogue exactly as models receive it: descriptions, schemas and member order.
TEST(ToolSpecs, AreTheSevenToolsByteForByte) {
  // Adjacent literals are joined into one string; raw strings hold the quotes and backslashes, and
  // plain literals in between supply the non-ASCII bytes as escapes. Each tool has name,
  // description and parameters in that order. Inside parameters, the keys come in sorted order:
  // properties, required, type, and for example content before path.
  const std::string expected =
      R"([{"name":"read_file","description":"Read a UTF-8 text file from the project folder. Use this before editing a file so you are not guessing at its contents. Large files are truncated with a note.","parameters":{"properties":{"path":{"description":"Path relative to the project folder.","type":"string"}},"required":["path"],"type":"object"}},)"
      R"({"name":"write_file","description":"Create a file or replace its entire contents. This overwrites the file )" "\xE2\x80\x94" R"( read it first if you are making a small change, then write the full new contents. Prefer this over shell redirection.","parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"}},)"
      R"({"name":"list_dir","description":"List the entries of a directory in the project folder. Use \".\" for the project root.","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},)"
      R"({"name":"search_project","description":"Search file contents in the project folder with a regular expression. Returns matching lines with file and line number. This is how you find where something is defined )" "\xE2\x80\x94" R"( prefer it over reading files one by one.","parameters":{"properties":{"glob":{"description":"Optional file extension filter, e.g. \".rs\".","type":"string"},"pattern":{"description":"A regular expression.","type":"string"}},"required":["pattern"],"type":"object"}},)"
      R"({"name":"run_command","description":"Run a program in the project folder and return its output. There is no shell: pass the program and its arguments separately, so pipes and redirection do not work. Use it to build, test, or inspect the project.","parameters":{"properties":{"args":{"items":{"type":"string"},"type":"array"},"program":{"description":"Executable name, e.g. \"cargo\".","type":"string"},"timeout_ms":{"description":"Milliseconds, default 30000, max 300000.","type":"integer"}},"required":["program"],"type":"object"}},)"
      R"({"name":"web_fetch","description":"Fetch a URL and return its text with HTML stripped. Use it to read documentation for a library or API you are unsure about.","parameters":{"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"}},)"
      R"({"name":"web_search","description":"Search the web and return result titles, URLs and snippets. Use it when you need current information, then web_fetch the most promising result.","parameters":{"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"}}])";
  // dump_compact writes without whitespace, so the expected text has no spaces between tokens.
  EXPECT_EQ(dump_compact(tool_specs_json()), expected);
}

}  // namespace
}  // namespace halvern
