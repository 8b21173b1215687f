#include "tools/confinement.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "tools/project_dir.h"

namespace halvern {

namespace fs = std::filesystem;

std::string PathError::message() const {
  if (kind == Kind::escapes) return fmt::format("path escapes the project folder: {}", text);
  return text;
}

std::expected<fs::path, std::string> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(system_error_text(errno));
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::expected<fs::path, PathError> resolve_in_project(std::string_view root, std::string_view path) {
  // The component walk gives the exact path of what it reached; the tools themselves use the
  // descriptors it holds, never this path.
  auto resolution = resolve_beneath(root, path, Resolver::component_walk);
  if (!resolution) return std::unexpected(resolution.error());
  return std::move(resolution->path);
}

}  // namespace halvern
