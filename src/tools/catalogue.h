#pragma once

// The fixed list of tools offered to models. It does not depend on the settings: the page
// decides whether to send it.

#include <string>
#include <vector>

#include "core/json.h"

namespace halvern {

// One tool as a model sees it: its name, the description the model reads, and the JSON Schema of
// its arguments (a free-form value, so its members are written sorted by name).
struct CatalogueTool {
  std::string name;
  std::string description;
  json parameters;
};

// The seven tools in catalogue order: read_file, write_file, list_dir, search_project,
// run_command, web_fetch, web_search.
const std::vector<CatalogueTool>& tool_catalogue();

// The catalogue as the `tool_specs` command returns it: an array of {"name", "description",
// "parameters"} objects, members in that order.
ordered_json tool_specs_json();

}  // namespace halvern
