#pragma once

// The file tools that read, write and list single paths inside the project folder. Each takes the
// project folder as stored in the settings and the path argument exactly as the call gave it,
// resolves and opens the path on descriptors held to the folder (ProjectDir), and never fails:
// problems come back as a ToolResult with ok false. They block on the file system; run them on a
// worker thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool_result.h"

namespace halvern {

inline constexpr size_t kReadFileLimit = 524288;
inline constexpr size_t kListDirLimit = 500;

// The file's text (invalid UTF-8 replaced), cut at kReadFileLimit bytes with a note naming the size.
// Devices, FIFOs and sockets are refused ("cannot read {}: not a regular file") without being opened.
ToolResult read_file(const std::string& project_root, const std::string& path);

// Creates the missing parent folders, then replaces the file's contents with `content`:
// "wrote {} ({} bytes, {} lines)". The text goes to a new file in the target's folder, renamed
// over the target: the name is replaced, never the inode, so a hard link to an outside file leaves
// that file unchanged; the mode and, where permitted, the owner and group are kept; a new file
// gets 0666 less the umask. A link inside the project is written through to its target and stays
// a link. A read-only file stays refused; devices, FIFOs and sockets are "not a regular file".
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
