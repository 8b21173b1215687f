#pragma once

// The project folder held open by a descriptor, and the resolution of a tool's path beneath it.
// Every lookup is relative to a descriptor and never lets the kernel follow a symbolic link on
// our behalf except inside openat2's RESOLVE_BENEATH: what a path names is decided and opened in
// one step, so a file swapped for a link between a check and its use cannot lead outside.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "tools/confinement.h"

namespace halvern {

// What a relative path names beneath the project folder, with every symbolic link followed.
// `found` is the deepest object the path reaches: the named object itself when `missing` is
// empty, otherwise the object after which the names in `missing` could not be looked up.
struct Resolution {
  UniqueFd found;               // O_PATH descriptor of the deepest object reached
  struct stat found_status {};  // its status (never a symbolic link)
  UniqueFd parent;              // O_PATH descriptor of the folder holding `found`; none for the root
  std::string name;             // the name of `found` in `parent`; empty for the root
  std::vector<std::string> missing;  // names below `found` that do not exist (or cannot be reached)
  int error = 0;                // why missing.front() could not be looked up (ENOENT, ENOTDIR, EACCES, ...)
  // Absolute path of `found` followed by `missing`, below the canonical project folder. Only
  // exact when `path_exact` is true; otherwise just the root joined with the names as given.
  std::filesystem::path path;
  bool path_exact = false;

  bool exists() const { return missing.empty(); }
};

// Which resolver `ProjectDir::resolve` may use.
enum class Resolver {
  automatic,       // openat2 where the kernel has it, the component walk otherwise
  component_walk,  // the component walk alone (also gives the exact path of the result)
};

class ProjectDir {
 public:
  // Canonicalizes `root` and opens it. Fails with "project folder is not reachable: {}" (the
  // system's error text). A root that is not a folder opens fine; lookups below it then fail
  // with ENOTDIR, as they would through the file system.
  static std::expected<ProjectDir, PathError> open(std::string_view root);

  // Resolves `path` (the tool's argument; blank, absolute, NUL-holding and ".."-holding paths
  // are refused first, as `resolve_in_project` says) beneath the folder. A symbolic link is
  // followed only while it stays inside: a relative target through the held folders, an absolute
  // one only when it lies inside the canonical folder (then from the root descriptor). A link
  // that leads outside, leads nowhere, loops, or names a kernel object (/proc/self/fd/N, a memfd,
  // a deleted file) makes the path escape. Real paths longer than PATH_MAX resolve as any other.
  // Blocks on the file system; callable from any thread.
  std::expected<Resolution, PathError> resolve(std::string_view path, Resolver resolver = Resolver::automatic) const;

  // The same for names already split and checked by `path_names` (each a plain name, no "." or
  // ".."); `path` is only quoted in an escape.
  std::expected<Resolution, PathError> resolve_names(std::string_view path, const std::vector<std::string_view>& names,
                                                     Resolver resolver = Resolver::automatic) const;

  int fd() const { return m_fd.get(); }
  const std::filesystem::path& canonical() const { return m_canonical; }

 private:
  ProjectDir(UniqueFd fd, std::filesystem::path canonical) : m_fd(std::move(fd)), m_canonical(std::move(canonical)) {}

  std::expected<Resolution, PathError> walk(std::string_view path, const std::vector<std::string_view>& names) const;
  std::optional<Resolution> beneath(const std::vector<std::string_view>& names) const;

  UniqueFd m_fd;
  std::filesystem::path m_canonical;
};

// The names of a tool's path argument between slashes ("." and empty names dropped), or its
// refusal: a blank path is "empty path", a NUL byte "path contains a NUL byte", an absolute path
// or one with a ".." name escapes (even one that would stay inside).
std::expected<std::vector<std::string_view>, PathError> path_names(std::string_view path);

// `path_names`, then `ProjectDir::open`, then `resolve`: the refusals in that order.
std::expected<Resolution, PathError> resolve_beneath(std::string_view root, std::string_view path,
                                                     Resolver resolver = Resolver::automatic);

// Lets tests run the component walk alone, as on a kernel without openat2. Process-wide.
void allow_openat2(bool allowed);

// Opens the regular file `resolution` names for reading or writing, by name in its folder and
// without following a link, so a name swapped since it was resolved is not followed anywhere.
// Returns -1 with errno set on failure.
int open_found(const Resolution& resolution, int flags);

}  // namespace halvern
