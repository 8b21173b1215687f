#pragma once

// Confinement of a tool's path argument to the project folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvern {

// Why a path argument was refused.
struct PathError {
  enum class Kind { escapes, other };
  Kind kind;
  std::string text;  // escapes: the path exactly as the call gave it; other: the message

  // "path escapes the project folder: {}" for `escapes`, the message itself otherwise.
  std::string message() const;
};

// Turns the path argument of a file tool into the absolute path it names, inside the canonical
// project folder `root`:
// - a blank path is refused ("empty path"); so is a path containing a NUL byte;
// - an absolute path, or one with a ".." component, escapes (even one that would stay inside);
// - the root is canonicalized ("project folder is not reachable: {}" when that fails);
// - the path is resolved name by name on descriptors held from the root (see ProjectDir), every
//   symbolic link followed while it stays inside; the missing rest is appended as given;
// - a path through a link that leads outside, nowhere, in a loop, or to a kernel object such as
//   /proc/self/fd/N escapes, so nothing can be read or created wherever such a link points.
// The result may be longer than PATH_MAX. The file tools do not use this path: they resolve and
// open in one step with ProjectDir, so nothing can be swapped between a check and its use.
std::expected<std::filesystem::path, PathError> resolve_in_project(std::string_view root, std::string_view path);

// True when `path` is `root` or lies below it, compared component by component: /a/bc is not
// inside /a/b. Both must be absolute and lexically normal.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical form of `path` (absolute, every symbolic link, "." and ".." resolved), or the
// system's error text.
std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

}  // namespace halvern
