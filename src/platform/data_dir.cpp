/*
 * Finds and creates the app's data folder and its subfolders, and reports folders there that other
 * users can write to. locate_app_data_dir uses $XDG_DATA_HOME when it is an absolute path,
 * otherwise the home folder's .local/share, and appends Halvern. app_data_dir and app_data_subdir
 * then create each missing level with mode 0700. The permission check uses the same location but
 * creates nothing.
 */
#include "platform/data_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace halvern {

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset; the password entry of the real user id is used instead.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // If the entry does not fit in the 4096-byte buffer, getpwuid_r fails and nothing is returned.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

Status create_dir_all(const fs::path& dir) {
  // Walk down from the root so every missing level is made private, as the XDG base directory
  // rules ask of a missing $XDG_DATA_HOME too.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Iterating "/a/b" yields "/", "a" and "b"; the root is skipped, so only "/a" and "/a/b" are
    // made. Levels that already exist keep their mode.
    if (partial == partial.root_path() || partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(errno)));
    }
  }
  struct stat st;
  // mkdir reports EEXIST for any existing name, a file included, so this stat confirms the last
  // level is a folder; a file there fails with ENOTDIR's text.
  if (::stat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("cannot create {}: {}", dir.string(), system_error_text(ENOTDIR)));
  return {};
}

Result<fs::path> locate_app_data_dir() {
  fs::path base;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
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

std::vector<std::string> data_dir_permission_warnings() {
  std::vector<std::string> warnings;
  auto dir = locate_app_data_dir();
  if (!dir) return warnings;
  auto check = [&](const fs::path& folder) {
    struct stat st;
    // Only group or other write bits count: a 0755 folder passes, while a 0775 one is reported
    // with its mode in octal.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    warnings.push_back(fmt::format("other users can write to {} (mode {:04o}); chmod 700 {} makes it private",
                                   folder.string(), st.st_mode & 07777, folder.string()));
  };
  check(*dir);
  DIR* raw = ::opendir(dir->c_str());
  if (!raw) return warnings;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  std::vector<fs::path> folders;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    // Files are listed too, but check returns early for anything that is not a folder.
    if (name != "." && name != "..") folders.push_back(*dir / name);
  }
  // Listing order is the file system's; sorted, the lines read the same at every start.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) check(folder);
  return warnings;
}

Result<fs::path> app_data_subdir(std::string_view name) {
  ASSIGN_OR_RETURN(fs::path base, app_data_dir());
  fs::path dir = base / name;
  RETURN_IF_ERROR(create_dir_all(dir));
  return dir;
}

}  // namespace halvern
