#pragma once

// The seam between dispatch and the web tools: dispatch checks the one required argument and
// calls these bodies, which need no project folder. `stop` ends a running request early (the
// application is closing).

#include <functional>
#include <stop_token>
#include <string>

#include "tools/tool_result.h"

namespace halvern {

struct WebToolBodies {
  std::function<ToolResult(const std::string& url, std::stop_token stop)> web_fetch;
  std::function<ToolResult(const std::string& query, std::stop_token stop)> web_search;
};

// The bodies this build runs for real calls, bound to their production endpoints.
WebToolBodies production_web_tool_bodies();

}  // namespace halvern
