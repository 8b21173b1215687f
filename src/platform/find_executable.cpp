/*
 * Shell-style program lookup: find_executable and find_executable_from gather PATH, the home
 * folder and a base folder, and find_executable_with does the work. component_count decides
 * whether the name is a path, tried once against the working directory, or a bare name, tried in
 * each PATH entry in order until the first executable regular file. absolute_against makes every
 * candidate absolute, and drops it when no working directory is known.
 */
#include "platform/find_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/data_dir.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks the effective ids, which are what exec checks.
  return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

// The number of components of `name` read as a path: a leading "/" counts as one, as does a
// leading "."; later "." components and repeated or trailing slashes do not.
size_t component_count(std::string_view name) {
  // Examples: "./tool" gives 2, "/usr" gives 2, "a/./b" gives 2, "tool/" gives 1, and "//" gives
  // 1.
  size_t count = name.starts_with('/') ? 1 : 0;
  bool first = true;
  size_t start = 0;
  // The "<=" lets the part after the last slash be read; start then passes the end.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty()) {
      if (part != "." || (first && !name.starts_with('/'))) ++count;
      first = false;
    }
    start = end + 1;
  }
  return count;
}

std::optional<fs::path> absolute_against(const fs::path& path, const std::optional<fs::path>& working_dir) {
  if (path.is_absolute()) return path;
  // A relative candidate with no known working directory is dropped, so the PATH loop simply moves
  // on to the next entry.
  if (!working_dir) return std::nullopt;
  return *working_dir / path;
}

std::optional<fs::path> current_dir() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Errors other than ERANGE, or a buffer past 1 MiB, give no directory.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return fs::path(buffer.data());
}

}  // namespace

std::optional<fs::path> find_executable_with(std::string_view name, std::optional<std::string_view> path_variable,
                                             const std::optional<fs::path>& home,
                                             const std::optional<fs::path>& working_dir) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;

  if (component_count(name) > 1) {
    auto candidate = absolute_against(fs::path(std::string(name)), working_dir);
    if (candidate && is_executable_file(*candidate)) return candidate;
    return std::nullopt;
  }
  if (name.starts_with('/')) return std::nullopt;  // only slashes: the root folder, never a program
  if (!path_variable) return std::nullopt;

  std::string_view entries = *path_variable;
  size_t start = 0;
  // The "<=" makes a trailing ":" one more, empty entry: "/bin:" tries "/bin/name" and then "name"
  // in the working directory.
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    std::string entry(entries.substr(start, end - start));
    start = end + 1;
    // With home "/h", "~/bin" becomes "/h/bin"; "~user" stays as written.
    if (home && (entry == "~" || entry.starts_with("~/"))) entry = home->string() + entry.substr(1);
    fs::path dir(entry);  // empty: the name alone, taken against the working directory
    auto candidate = absolute_against(dir / std::string(name), working_dir);
    if (candidate && is_executable_file(*candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string_view> path_from_environment() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return std::string_view(path);
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
  return find_executable_with(name, path_from_environment(), home_dir(), current_dir());
}

std::optional<fs::path> find_executable_from(std::string_view name, const fs::path& base_dir) {
  std::optional<fs::path> base = base_dir;
  // When the current directory cannot be read, the base is absent, so only absolute names and
  // absolute PATH entries can be found.
  if (base_dir.is_relative()) {
    auto cwd = current_dir();
    base = cwd ? std::optional<fs::path>(*cwd / base_dir) : std::nullopt;
  }
  return find_executable_with(name, path_from_environment(), home_dir(), base);
}

}  // namespace halvern
