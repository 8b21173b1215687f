#include "tools/confinement.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/text.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

std::unexpected<PathError> escapes(std::string_view path) {
  return std::unexpected(PathError{PathError::Kind::escapes, std::string(path)});
}

std::unexpected<PathError> other(std::string message) {
  return std::unexpected(PathError{PathError::Kind::other, std::move(message)});
}

// The names of a relative path between slashes; empty names and "." fall away.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

enum class Presence { exists, missing, dangling_link };

// Whether `path` exists with its symbolic links followed; a path whose final name is a link that
// leads nowhere (or around in a loop) is told apart from a missing one.
Presence presence(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Presence::exists;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Presence::dangling_link;
  return Presence::missing;
}

}  // namespace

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
  if (trim_unicode(path).empty()) return other("empty path");
  if (path.find('\0') != std::string_view::npos) return other("path contains a NUL byte");
  if (path.starts_with('/')) return escapes(path);
  std::vector<std::string_view> parts = split_components(path);
  for (auto part : parts) {
    if (part == "..") return escapes(path);
  }

  if (root.find('\0') != std::string_view::npos) {
    return other(fmt::format("project folder is not reachable: {}", system_error_text(ENOENT)));
  }
  auto canonical_root = canonical_path(fs::path(std::string(root)));
  if (!canonical_root) return other(fmt::format("project folder is not reachable: {}", canonical_root.error()));

  // The candidate is the root joined with the path's names; "." and repeated slashes are dropped,
  // which changes nothing about what it names.
  fs::path candidate = *canonical_root;
  for (auto part : parts) candidate /= std::string(part);

  // Walk up from the candidate to its nearest existing ancestor and resolve that.
  fs::path resolved = candidate;
  size_t missing = 0;  // how many trailing names of `parts` do not exist
  for (;;) {
    fs::path current = *canonical_root;
    for (size_t i = 0; i < parts.size() - missing; ++i) current /= std::string(parts[i]);
    Presence state = presence(current);
    if (state == Presence::dangling_link) return escapes(path);
    if (state == Presence::exists) {
      auto canonical = canonical_path(current);
      resolved = canonical ? *canonical : current;
      for (size_t i = parts.size() - missing; i < parts.size(); ++i) resolved /= std::string(parts[i]);
      break;
    }
    if (missing == parts.size()) break;  // not even the root exists any more: keep the candidate
    ++missing;
  }

  if (!is_within(*canonical_root, resolved)) return escapes(path);
  return resolved;
}

}  // namespace halvern
