#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

// The application's one settings record, stored as "settings.json" in the data directory.
// Field order is the order of the keys in every text the back end writes.
struct Settings {
  std::string provider = "local";
  std::string model = "tirro-code-1.7b";
  std::optional<std::string> project_root;
  float temperature = 0.7f;
  uint32_t max_tokens = 4096;
  bool thinking = false;
  bool tools_enabled = false;
  std::vector<std::string> auto_approve;
  std::optional<std::string> system_prompt;
  // "Run commands without a sandbox": run_command starts programs with the user's full access.
  bool commands_unsandboxed = false;

  bool operator==(const Settings&) const = default;
};

// Strict decoding: unknown keys ignored; `project_root`, `tools_enabled`, `system_prompt` and
// `commands_unsandboxed` may be absent; every other key is required; types checked exactly.
Result<Settings> decode_settings(const json& value);
ordered_json encode_settings(const Settings& settings);

// The settings file's path (creating the data directory), or the data directory's message.
Result<std::filesystem::path> settings_path();

// Reads the settings file; any problem yields the defaults and leaves the file untouched.
// Reads the file at every call: nothing is cached. Callable from any thread.
Settings load_settings();

// Validates a non-empty `project_root` and replaces it by the folder it resolves to, then writes
// the file whole (temporary file + rename) and returns the record as stored. Resolving once here
// keeps the tools confined to the folder that was chosen, even if a link on its path is later
// pointed elsewhere. Messages: the project-folder messages, the data directory's,
// "cannot encode: {}", "cannot write {}: {}".
Result<Settings> save_settings(const Settings& settings);

// What the user should hear about a resolved project folder that opens up more than a project:
// the root of the file system or the home folder itself. Empty for any other folder.
std::string project_root_warning(const std::string& resolved_root);

// Removes the temporary files that interrupted saves of the settings file left in the data
// directory (see remove_stale_temp_files). Creates nothing; never fails. For start-up.
void remove_stale_settings_temp_files();

// The canonical absolute path of a folder; "{} is not reachable: {}", "{} is not a directory", or
// "the project folder's path contains a NUL character" (the system would read a shorter path).
Result<std::string> validate_project_root(const std::string& path);

}  // namespace halvern
