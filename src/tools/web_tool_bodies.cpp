#include "tools/web_tool_bodies.h"

namespace halvern {

// This build has no web tools yet: both answer that they cannot do their job.
WebToolBodies production_web_tool_bodies() {
  auto unavailable = [](const std::string&) {
    return ToolResult::failure("the web tools are not available in this build");
  };
  return WebToolBodies{unavailable, unavailable};
}

}  // namespace halvern
