/*
 * Serialises a tool result into the JSON object returned to the model.
 */
#include "tools/tool_result.h"

namespace halvern {

ordered_json encode_tool_result(const ToolResult& result) {
  ordered_json out = ordered_json::object();
  out["ok"] = result.ok;
  out["output"] = result.output;
  return out;
}

}  // namespace halvern
