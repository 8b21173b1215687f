/*
 * Finds and creates the application's data folder: XDG_DATA_HOME when it is an absolute path, else
 * the home folder's .local/share, with Halvern appended; the home folder comes from HOME or, when
 * that is unset or empty, the password database.
 */
#include "core/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace halvern {

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Status create_dir_all(const fs::path& dir) {
  // Walk down from the root so every missing level is made with mode 0777 before the umask.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root and empty components are skipped; a level that already exists is accepted.
    if (partial == partial.root_path() || partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(errno)));
    }
  }
  struct stat st;
  // The walk accepts EEXIST even for a plain file, so this final check reports ENOTDIR there.
  if (::stat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(ENOTDIR)));
  return {};
}

Result<fs::path> locate_app_data_dir() {
  fs::path base;
  // A relative or empty value is ignored: then HOME=/home/u gives /home/u/.local/share/Halvern.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home) return fail("cannot locate the app data directory");
    base = *home / ".local" / "share";
  }
  return base / "Halvern";
}

Result<fs::path> app_data_dir() {
  ASSIGN_OR_RETURN(fs::path dir, locate_app_data_dir());
  RETURN_IF_ERROR(create_dir_all(dir));
  return dir;
}

// Creates the base folder too, then `name` beneath it.
Result<fs::path> app_data_subdir(std::string_view name) {
  ASSIGN_OR_RETURN(fs::path base, app_data_dir());
  fs::path dir = base / name;
  RETURN_IF_ERROR(create_dir_all(dir));
  return dir;
}

}  // namespace halvern
