#pragma once

// Tool calls as the application runs them: with the project folder and the sandbox setting of the
// settings file as it is at the call.

#include <stop_token>
#include <string>

#include "core/json.h"
#include "store/settings.h"
#include "tools/sandbox.h"
#include "tools/tool_result.h"

namespace halvern {

// How run_command isolates a call under these settings; `network` is the user's choice on the card.
CommandIsolation isolation_from_settings(const Settings& settings, bool network);

// `dispatch_tool` with the project folder and the sandbox setting read afresh from the settings
// file at this call. `network` matters to run_command only.
ToolResult run_tool(const std::string& name, const json& arguments, std::stop_token stop = {}, bool network = false);
// The same under settings already read.
ToolResult run_tool(const Settings& settings, const std::string& name, const json& arguments, std::stop_token stop,
                    bool network);

}  // namespace halvern
