#pragma once

// The file tools that read, write and list single paths inside the project folder. Each takes the
// project folder as stored in the settings and the path argument exactly as the call gave it,
// confines the path with `resolve_in_project`, and never fails: problems come back as a
// ToolResult with ok false. They block on the file system; run them on a worker thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool_result.h"

namespace halvern {

inline constexpr size_t kReadFileLimit = 524288;
inline constexpr size_t kListDirLimit = 500;

// The file's text (invalid UTF-8 replaced), cut at kReadFileLimit bytes with a note naming the size.
ToolResult read_file(const std::string& project_root, const std::string& path);

// Creates the missing parent folders, then replaces the file's contents with `content`:
// "wrote {} ({} bytes, {} lines)".
ToolResult write_file(const std::string& project_root, const std::string& path, const std::string& content);

// One line per visible entry ("dir " or "file", the size right-aligned in nine columns, the name),
// sorted bytewise, at most kListDirLimit of them.
ToolResult list_dir(const std::string& project_root, const std::string& path);

// Lines as write_file counts them: pieces between line feeds, without an empty piece after a
// final line feed.
size_t count_lines(std::string_view content);

// One line of list_dir's output.
std::string list_dir_line(bool is_dir, uint64_t size, std::string_view name);

}  // namespace halvern
