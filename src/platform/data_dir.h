#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvern {

// The user's home folder: $HOME, else the home field of the account database.
std::optional<std::filesystem::path> home_dir();

// The folder where the back end keeps its own files: $XDG_DATA_HOME/Halvern, else
// <home>/.local/share/Halvern. Created (with missing parents, see create_dir_all) at every call.
// Fails with "cannot locate the app data directory" or "cannot create {}: {}".
Result<std::filesystem::path> app_data_dir();

// The path app_data_dir gives, without creating anything; "cannot locate the app data directory"
// when there is no home folder.
Result<std::filesystem::path> locate_app_data_dir();

// `name` inside the data directory, created with the same rule.
Result<std::filesystem::path> app_data_subdir(std::string_view name);

// Creates `dir` with all missing parents, each new one with mode 0700: what lands in the data
// directory is the user's alone. A folder that exists keeps its mode.
// "cannot create {}: {}" on failure.
Status create_dir_all(const std::filesystem::path& dir);

// One line for the data directory and for each folder directly inside it that other users may
// write to (group- or world-writable): such a folder lets them swap the files the app reads and
// writes. Reads modes only; creates and changes nothing. Empty when all is private, or when
// there is no data directory yet.
std::vector<std::string> data_dir_permission_warnings();

// The operating system's text for an errno value.
std::string system_error_text(int error_number);

}  // namespace halvern
