#include "tools/dispatch.h"

#include <fmt/format.h>

#include "tools/catalogue.h"

namespace halvern {

namespace {

ToolResult dispatch_checked(const std::string& name, const json& arguments, const std::optional<std::string>& project_root,
                            const WebToolBodies& web, std::stop_token stop, const CommandIsolation& isolation) {
  for (const auto& tool : tool_catalogue()) {
    if (tool.name == name) return tool.run(ToolCall{arguments, project_root, web, std::move(stop), isolation});
  }
  return ToolResult::failure(fmt::format("unknown tool: {}", name));
}

}  // namespace

ToolResult dispatch_tool(const std::string& name, const json& arguments, const std::optional<std::string>& project_root,
                         const WebToolBodies& web, std::stop_token stop, const CommandIsolation& isolation) {
  // A tool body that throws (an allocation failure, a library's exception) is still a tool result:
  // the call itself never fails because of the tool.
  try {
    return dispatch_checked(name, arguments, project_root, web, stop, isolation);
  } catch (const std::exception& error) {
    return ToolResult::failure(fmt::format("{} failed: {}", name, error.what()));
  } catch (...) {
    return ToolResult::failure(fmt::format("{} failed", name));
  }
}

}  // namespace halvern
