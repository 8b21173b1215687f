#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tools/sandbox.h"
#include "tools/tool_result.h"

namespace halvern {

inline constexpr uint64_t kDefaultCommandTimeoutMs = 30000;
inline constexpr uint64_t kMinCommandTimeoutMs = 1000;
inline constexpr uint64_t kMaxCommandTimeoutMs = 300000;
inline constexpr size_t kCommandStreamLimit = 32768;

// The optional arguments of run_command, read before anything else is checked.
struct CommandArgs {
  std::vector<std::string> args;  // the string elements of "args", in order; anything else dropped
  uint64_t timeout_ms = kDefaultCommandTimeoutMs;  // "timeout_ms" clamped to 1000..300000
};
CommandArgs read_command_args(const json& arguments);

// The name the blocked list is tested against: the last path component's stem, lower-cased.
std::string blocked_list_stem(std::string_view program);
bool is_blocked_program(std::string_view program);

// Longer than kCommandStreamLimit bytes: cut at the last character boundary at or before it,
// followed by "\n[output truncated]".
std::string truncate_output(std::string text);

// Runs `program` with `arguments.args`, no shell, in the project folder as stored, with standard
// input from /dev/null and both output streams captured, killed at the time limit. The program is
// looked up as a shell would, except that a name with a slash ("./tool") and a relative PATH
// entry are taken against the project folder. The child gets the environment of
// `command_environment`. With `isolation.sandboxed` it runs in the box of sandbox.h, and nothing
// runs when the box cannot be made (the result says why); without, a supervisor kills what it
// left running, in its group or not, when it exits. Either way everything it started dies at the
// time limit and with the application.
// Never fails: any problem is a ToolResult with ok false. When `stop` is requested (the
// application is closing) the child is killed at once. Blocks until the child is gone; run it on
// a worker thread.
ToolResult run_command(const std::string& project_root, const std::string& program, const CommandArgs& arguments,
                       const CommandIsolation& isolation = {}, std::stop_token stop = {});

}  // namespace halvern
