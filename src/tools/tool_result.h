#pragma once

#include <string>

#include "core/json.h"

namespace halvern {

// The outcome of one tool call, sent back to the model. `ok` is true when the tool did its job,
// even when the news is bad (no match, an empty folder, a program that failed); when it is false,
// `output` says why the tool could not do its job.
struct ToolResult {
  bool ok = false;
  std::string output;

  static ToolResult success(std::string output) { return {true, std::move(output)}; }
  static ToolResult failure(std::string output) { return {false, std::move(output)}; }
  bool operator==(const ToolResult&) const = default;
};

// {"ok": ..., "output": ...} in that order.
ordered_json encode_tool_result(const ToolResult& result);

}  // namespace halvern
