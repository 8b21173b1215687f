#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_result.h"

namespace halvern {

inline constexpr int64_t kSearchRegexMaxMem = 1048576;
inline constexpr uint64_t kSearchFileSizeLimit = 2097152;
inline constexpr size_t kSearchFileLimit = 4000;
inline constexpr size_t kSearchMatchLimit = 200;
inline constexpr size_t kSearchLineChars = 200;
inline constexpr size_t kSearchOutputLimit = 20000;

// Searches the project folder for lines matching `pattern` (RE2 syntax, case-sensitive, each line
// searched alone so ^ and $ anchor at its ends). The walk is depth first, skips hidden entries and
// "dist", "build", ".venv", "target", "__pycache__", "node_modules", reads only valid UTF-8 files of
// at most kSearchFileSizeLimit bytes whose name ends with `glob` when one is given, and stops at
// the next folder after kSearchFileLimit files or kSearchMatchLimit matches. Output: one
// "path:line: text" per match, or "no matches for {}" with the pattern as a quoted literal.
// A symbolic link is followed only to a regular file inside the project folder: nothing outside
// the folder is ever read. FIFOs, sockets and devices are counted as files but never opened.
// Never fails; blocks on the file system, so run it on a worker thread.
ToolResult search_project(const std::string& project_root, const std::string& pattern,
                          const std::optional<std::string>& glob);

// `text` as a double-quoted literal: backslash, double quote and control characters escaped
// (\n, \r, \t, \", \\, \0, others as \u{hex}).
std::string quoted_literal(std::string_view text);

}  // namespace halvern
