#include "tools/catalogue.h"

namespace halvern {

namespace {

json string_property(const char* description = nullptr) {
  json property = {{"type", "string"}};
  if (description) property["description"] = description;
  return property;
}

json schema(json properties, std::vector<std::string> required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::vector<CatalogueTool> build_catalogue() {
  std::vector<CatalogueTool> tools;
  tools.push_back({"read_file",
                   "Read a UTF-8 text file from the project folder. Use this before editing a file so you are not "
                   "guessing at its contents. Large files are truncated with a note.",
                   schema({{"path", string_property("Path relative to the project folder.")}}, {"path"})});
  tools.push_back({"write_file",
                   "Create a file or replace its entire contents. This overwrites the file \u2014 read it first if you "
                   "are making a small change, then write the full new contents. Prefer this over shell redirection.",
                   schema({{"path", string_property()}, {"content", string_property()}}, {"path", "content"})});
  tools.push_back({"list_dir", "List the entries of a directory in the project folder. Use \".\" for the project root.",
                   schema({{"path", string_property()}}, {"path"})});
  tools.push_back({"search_project",
                   "Search file contents in the project folder with a regular expression. Returns matching lines with "
                   "file and line number. This is how you find where something is defined \u2014 prefer it over "
                   "reading files one by one.",
                   schema({{"pattern", string_property("A regular expression.")},
                           {"glob", string_property("Optional file extension filter, e.g. \".rs\".")}},
                          {"pattern"})});
  tools.push_back({"run_command",
                   "Run a program in the project folder and return its output. There is no shell: pass the program "
                   "and its arguments separately, so pipes and redirection do not work. Use it to build, test, or "
                   "inspect the project.",
                   schema({{"program", string_property("Executable name, e.g. \"cargo\".")},
                           {"args", json{{"type", "array"}, {"items", json{{"type", "string"}}}}},
                           {"timeout_ms", json{{"type", "integer"}, {"description", "Milliseconds, default 30000, max 300000."}}}},
                          {"program"})});
  tools.push_back({"web_fetch",
                   "Fetch a URL and return its text with HTML stripped. Use it to read documentation for a library or "
                   "API you are unsure about.",
                   schema({{"url", string_property()}}, {"url"})});
  tools.push_back({"web_search",
                   "Search the web and return result titles, URLs and snippets. Use it when you need current "
                   "information, then web_fetch the most promising result.",
                   schema({{"query", string_property()}}, {"query"})});
  return tools;
}

}  // namespace

const std::vector<CatalogueTool>& tool_catalogue() {
  static const std::vector<CatalogueTool> catalogue = build_catalogue();
  return catalogue;
}

ordered_json tool_specs_json() {
  ordered_json specs = ordered_json::array();
  for (const auto& tool : tool_catalogue()) {
    ordered_json spec = ordered_json::object();
    spec["name"] = tool.name;
    spec["description"] = tool.description;
    spec["parameters"] = ordered_json::parse(tool.parameters.dump());  // keeps the sorted member order
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace halvern
