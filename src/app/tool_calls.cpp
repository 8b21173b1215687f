/*
 * Runs one tool call through dispatch_tool under the settings' project folder and command
 * isolation.
 */
#include "app/tool_calls.h"

#include "tools/dispatch.h"

namespace halvern {

CommandIsolation isolation_from_settings(const Settings& settings, bool network) {
  CommandIsolation isolation;
  // Commands run sandboxed unless the settings turn it off.
  isolation.sandboxed = !settings.commands_unsandboxed;
  isolation.network = network;
  return isolation;
}

ToolResult run_tool(const std::string& name, const json& arguments, std::stop_token stop, bool network) {
  // Loads the settings file anew on each call.
  return run_tool(load_settings(), name, arguments, std::move(stop), network);
}

ToolResult run_tool(const Settings& settings, const std::string& name, const json& arguments, std::stop_token stop,
                    bool network) {
  return dispatch_tool(name, arguments, settings.project_root, production_web_tool_bodies(), stop,
                       isolation_from_settings(settings, network));
}

}  // namespace halvern
