/*
 * Holds the fixed set of tools that models may call, each as a name, a description, a JSON Schema
 * for its arguments and a run function. Each run function first unpacks the ToolCall with
 * TOOL_CHECK steps, usually the project root and then the required arguments, and returns the
 * first failure before the tool body runs. The list is built once into a function-local static and
 * only read afterwards. dispatch_tool finds an entry by name and calls its run function.
 * tool_specs_json turns the same list into the ordered array the tool_specs command returns.
 */
#include "tools/catalogue.h"

#include "tools/command_runner.h"
#include "tools/file_tools.h"
#include "tools/search.h"
#include "tools/tool_args.h"

namespace halvern {

namespace {

// Gives {"type": "string"}, adding "description" only when one is passed; with the default null,
// the key is left out.
json string_property(const char* description = nullptr) {
  json property = {{"type", "string"}};
  if (description) property["description"] = description;
  return property;
}

// Wraps the property map and the list of required names into an object schema; keys other than
// type, properties and required are never set.
json schema(json properties, std::vector<std::string> required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Unwraps a preliminary check, or ends the call with its message.
#define TOOL_CHECK(lhs, expr)                                                        \
  auto HALVERN_CONCAT(check_, __LINE__) = (expr);                                    \
  if (!HALVERN_CONCAT(check_, __LINE__))                                             \
    return ToolResult::failure(std::move(HALVERN_CONCAT(check_, __LINE__)).error()); \
  lhs = std::move(*HALVERN_CONCAT(check_, __LINE__))

// The root is checked first, so with no project folder set, that is the message even when "path"
// is also missing.
ToolResult run_read_file(const ToolCall& call) {
  TOOL_CHECK(std::string root, require_project_root(call.project_root));
  TOOL_CHECK(std::string path, required_string_arg(call.arguments, "path"));
  return read_file(root, path);
}

ToolResult run_write_file(const ToolCall& call) {
  TOOL_CHECK(std::string root, require_project_root(call.project_root));
  TOOL_CHECK(std::string path, required_string_arg(call.arguments, "path"));
  // Both string arguments are checked after the root, path before content, so a call missing both
  // reports path.
  TOOL_CHECK(std::string content, required_string_arg(call.arguments, "content"));
  return write_file(root, path, content);
}

ToolResult run_list_dir(const ToolCall& call) {
  // An absent path lists the project root itself; this read cannot fail, so it comes before the
  // root check.
  std::string path = optional_string_arg(call.arguments, "path").value_or(".");
  TOOL_CHECK(std::string root, require_project_root(call.project_root));
  return list_dir(root, path);
}

ToolResult run_search_project(const ToolCall& call) {
  // Reading glob cannot fail, and an absent glob reaches search_project as nullopt, meaning no
  // filter.
  std::optional<std::string> glob = optional_string_arg(call.arguments, "glob");
  TOOL_CHECK(std::string root, require_project_root(call.project_root));
  TOOL_CHECK(std::string pattern, required_string_arg(call.arguments, "pattern"));
  return search_project(root, pattern, glob);
}

ToolResult run_run_command(const ToolCall& call) {
  // read_command_args never fails, so it runs first; the two checks that can fail keep their
  // order: root, then program.
  CommandArgs command_args = read_command_args(call.arguments);
  TOOL_CHECK(std::string root, require_project_root(call.project_root));
  TOOL_CHECK(std::string program, required_string_arg(call.arguments, "program"));
  // call.isolation decides whether the program is boxed, and call.stop lets a closing application
  // end it early.
  return run_command(root, program, command_args, call.isolation, call.stop);
}

ToolResult run_web_fetch(const ToolCall& call) {
  // The web tools need no project folder, so they run even when none is set; only the url or query
  // is checked.
  TOOL_CHECK(std::string url, required_string_arg(call.arguments, "url"));
  return call.web.web_fetch(url, call.stop);
}

ToolResult run_web_search(const ToolCall& call) {
  TOOL_CHECK(std::string query, required_string_arg(call.arguments, "query"));
  return call.web.web_search(query, call.stop);
}

#undef TOOL_CHECK

// Order here sets the order of the spec array and of dispatch_checked's search, which takes the
// first entry whose name matches, so names must stay distinct.
std::vector<CatalogueTool> build_catalogue() {
  std::vector<CatalogueTool> tools;
  tools.push_back({"read_file",
                   "Read a UTF-8 text file from the project folder. Use this before editing a file so you are not "
                   "guessing at its contents. Large files are truncated with a note.",
                   schema({{"path", string_property("Path relative to the project folder.")}}, {"path"}),
                   run_read_file});
  tools.push_back({"write_file",
                   "Create a file or replace its entire contents. This overwrites the file \u2014 read it first if you "
                   "are making a small change, then write the full new contents. Prefer this over shell redirection.",
                   schema({{"path", string_property()}, {"content", string_property()}}, {"path", "content"}),
                   run_write_file});
  // The schema marks path as required, while run_list_dir falls back to "." when it is absent.
  tools.push_back({"list_dir", "List the entries of a directory in the project folder. Use \".\" for the project root.",
                   schema({{"path", string_property()}}, {"path"}),
                   run_list_dir});
  tools.push_back({"search_project",
                   "Search file contents in the project folder with a regular expression. Returns matching lines with "
                   "file and line number. This is how you find where something is defined \u2014 prefer it over "
                   "reading files one by one.",
                   schema({{"pattern", string_property("A regular expression.")},
                           {"glob", string_property("Optional file extension filter, e.g. \".rs\".")}},
                          {"pattern"}),
                   run_search_project});
  // Only "program" is required; "args" and "timeout_ms" are read by read_command_args, which
  // clamps the timeout to the 1000 to 300000 range, so the described default 30000 and maximum
  // 300000 match kDefaultCommandTimeoutMs and kMaxCommandTimeoutMs.
  tools.push_back({"run_command",
                   "Run a program in the project folder and return its output. There is no shell: pass the program "
                   "and its arguments separately, so pipes and redirection do not work. Use it to build, test, or "
                   "inspect the project.",
                   schema({{"program", string_property("Executable name, e.g. \"cargo\".")},
                           {"args", json{{"type", "array"}, {"items", json{{"type", "string"}}}}},
                           {"timeout_ms", json{{"type", "integer"}, {"description", "Milliseconds, default 30000, max 300000."}}}},
                          {"program"}),
                   run_run_command});
  tools.push_back({"web_fetch",
                   "Fetch a URL and return its text with HTML stripped. Use it to read documentation for a library or "
                   "API you are unsure about.",
                   schema({{"url", string_property()}}, {"url"}),
                   run_web_fetch});
  tools.push_back({"web_search",
                   "Search the web and return result titles, URLs and snippets. Use it when you need current "
                   "information, then web_fetch the most promising result.",
                   schema({{"query", string_property()}}, {"query"}),
                   run_web_search});
  return tools;
}

}  // namespace

const std::vector<CatalogueTool>& tool_catalogue() {
  // A function-local static is initialized once, and C++ makes that first call thread-safe;
  // afterwards the vector is only read.
  static const std::vector<CatalogueTool> catalogue = build_catalogue();
  return catalogue;
}

ordered_json tool_specs_json() {
  // One object per tool in catalogue order, with name, description and parameters inserted in that
  // order, which ordered_json keeps.
  ordered_json specs = ordered_json::array();
  for (const auto& tool : tool_catalogue()) {
    ordered_json spec = ordered_json::object();
    spec["name"] = tool.name;
    spec["description"] = tool.description;
    // json stores object members sorted by key, so its dump lists them sorted; parsing that text
    // into ordered_json keeps that sequence, while the type changes to match the other members.
    spec["parameters"] = ordered_json::parse(tool.parameters.dump());  // keeps the sorted member order
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace halvern
