#pragma once

// The tools offered to models, one entry each: what the model reads and the function that runs
// the tool. A new tool is one more entry in `tool_catalogue()` (catalogue.cpp) plus its run
// function there. The list does not depend on the settings: the page decides whether to send it.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "tools/sandbox.h"
#include "tools/tool_result.h"
#include "tools/web_tool_bodies.h"

namespace halvern {

// Everything one approved call runs with; see `dispatch_tool`.
struct ToolCall {
  const json& arguments;
  const std::optional<std::string>& project_root;
  const WebToolBodies& web;
  std::stop_token stop;
  const CommandIsolation& isolation;
};

// One tool: its name, the description the model reads, the JSON Schema of its arguments (a
// free-form value, so its members are written sorted by name), and `run`, which runs the tool's
// preliminary checks in their fixed order and then its body. `run` may throw; `dispatch_tool`
// turns that into the call's failure.
struct CatalogueTool {
  std::string name;
  std::string description;
  json parameters;
  ToolResult (*run)(const ToolCall& call) = nullptr;
};

// The seven tools in catalogue order: read_file, write_file, list_dir, search_project,
// run_command, web_fetch, web_search. Immutable, so any thread may read it.
const std::vector<CatalogueTool>& tool_catalogue();

// The catalogue as the `tool_specs` command returns it: an array of {"name", "description",
// "parameters"} objects, members in that order.
ordered_json tool_specs_json();

}  // namespace halvern
