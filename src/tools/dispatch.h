#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/json.h"
#include "tools/sandbox.h"
#include "tools/tool_result.h"
#include "tools/web_tool_bodies.h"

namespace halvern {

// Runs one approved tool call through its catalogue entry. `name` is compared byte for byte with
// the seven tool names; an unknown name gives "unknown tool: {}". The preliminary checks of each
// tool (project folder set, required arguments present) run in a fixed order before its body, and
// the first failing one is the result. `project_root` is the settings' value exactly as stored, or
// absent. `arguments` may be any JSON value: anything but an object has no members. `stop` ends a
// running program early (the application is closing); `isolation` is how run_command starts it.
// Never fails; blocks on files and programs, so run it on a worker thread.
ToolResult dispatch_tool(const std::string& name, const json& arguments, const std::optional<std::string>& project_root,
                         const WebToolBodies& web = production_web_tool_bodies(), std::stop_token stop = {},
                         const CommandIsolation& isolation = {});

}  // namespace halvern
