/*
 * Reads, checks and writes the application's settings record as JSON in the data directory.
 * decode_settings and encode_settings convert between JSON and Settings. load_settings runs path
 * lookup, file read, strict parse and decode in turn, and any failing step yields the defaults.
 * save_settings replaces a non-empty project root with its canonical folder, then encodes and
 * writes the file atomically and returns the record as written. project_root_warning expects that
 * canonical root.
 */
#include "store/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/data_dir.h"

namespace halvern {

namespace fs = std::filesystem;

// Every field is read before finish() is consulted; when finish() reports an error, that error is
// returned instead of the partly filled record.
Result<Settings> decode_settings(const json& value) {
  RecordReader reader(value);
  Settings settings;
  settings.provider = reader.required_string("provider");
  settings.model = reader.required_string("model");
  settings.project_root = reader.nullable_string("project_root");
  settings.temperature = reader.required_f32("temperature");
  settings.max_tokens = reader.required_u32("max_tokens");
  settings.thinking = reader.required_bool("thinking");
  // Absent keys here decode as false, so a file without them still loads.
  settings.tools_enabled = reader.optional_bool("tools_enabled", false);
  settings.auto_approve = reader.required_string_array("auto_approve");
  settings.system_prompt = reader.nullable_string("system_prompt");
  settings.commands_unsandboxed = reader.optional_bool("commands_unsandboxed", false);
  RETURN_IF_ERROR(reader.finish());
  return settings;
}

ordered_json encode_settings(const Settings& settings) {
  ordered_json out = ordered_json::object();
  out["provider"] = settings.provider;
  out["model"] = settings.model;
  // An absent root is written as JSON null, which nullable_string reads back as absent, so encode
  // then decode gives the same record.
  out["project_root"] = settings.project_root ? ordered_json(*settings.project_root) : ordered_json(nullptr);
  out["temperature"] = float32_json(settings.temperature);
  out["max_tokens"] = settings.max_tokens;
  out["thinking"] = settings.thinking;
  out["tools_enabled"] = settings.tools_enabled;
  out["auto_approve"] = settings.auto_approve;
  out["system_prompt"] = settings.system_prompt ? ordered_json(*settings.system_prompt) : ordered_json(nullptr);
  // Written only when on, so a file that never turned the sandbox off keeps its bytes.
  if (settings.commands_unsandboxed) out["commands_unsandboxed"] = true;
  return out;
}

Result<fs::path> settings_path() {
  ASSIGN_OR_RETURN(fs::path dir, app_data_dir());
  return dir / "settings.json";
}

// Each early return hands back default-constructed Settings, so a missing, unreadable, malformed
// or incomplete file all look alike to the caller, and nothing is written back.
Settings load_settings() {
  auto path = settings_path();
  if (!path) return Settings{};
  auto bytes = read_file_bytes(*path);
  if (!bytes) return Settings{};
  auto parsed = parse_strict(*bytes);  // also refuses invalid UTF-8
  if (!parsed) return Settings{};
  auto settings = decode_settings(*parsed);
  if (!settings) return Settings{};
  return *settings;
}

void remove_stale_settings_temp_files() {
  // locate_app_data_dir rather than settings_path, so start-up cleanup never creates the data
  // directory.
  auto dir = locate_app_data_dir();
  if (!dir) return;
  // The predicate limits removal to temporaries meant for settings.json; other files' temporaries
  // in the same directory stay.
  remove_stale_temp_files(*dir, [](std::string_view target) { return target == "settings.json"; });
}

Result<std::string> validate_project_root(const std::string& path) {
  // Checked before realpath because c_str() ends at the first NUL: "/tmp\0/x" would otherwise
  // resolve as "/tmp".
  if (path.find('\0') != std::string::npos) return fail("the project folder's path contains a NUL character");
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return fail(fmt::format("{} is not reachable: {}", path, system_error_text(errno)));
  }
  struct stat st;
  // A failing stat is reported as "not a directory" too, not with its errno text.
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", path));
  return std::string(resolved);
}

std::string project_root_warning(const std::string& resolved_root) {
  // A plain string comparison, so the argument must already be canonical: "/home/u/" would not
  // match "/home/u".
  if (resolved_root == "/") {
    return "The project folder is the whole file system (/): the file and shell tools can now reach everything on "
           "this computer that you can.";
  }
  auto home = home_dir();
  if (!home) return {};
  char resolved_home[PATH_MAX];
  // Home is resolved as well, so a home path reached through a link still matches; if it cannot be
  // resolved, no warning is given.
  if (::realpath(home->c_str(), resolved_home) == nullptr || resolved_root != resolved_home) return {};
  return fmt::format("The project folder is your whole home folder ({}): the file and shell tools can now reach "
                     "everything in it.",
                     resolved_root);
}

Result<Settings> save_settings(const Settings& settings) {
  // Works on a copy; the caller's record keeps the path as typed, and the return value carries the
  // resolved one.
  Settings stored = settings;
  // An empty string is stored unchanged, without validation.
  if (stored.project_root && !stored.project_root->empty()) {
    ASSIGN_OR_RETURN(std::string resolved, validate_project_root(*stored.project_root));
    stored.project_root = std::move(resolved);
  }
  ASSIGN_OR_RETURN(fs::path path, settings_path());
  std::string text;
  try {
    // Invalid UTF-8 makes dump throw; the catch turns that into a failure before any file is
    // touched.
    text = encode_settings(stored).dump(2);  // strict: a string that is not UTF-8 cannot be encoded
  } catch (const std::exception& error) {
    return fail(fmt::format("cannot encode: {}", error.what()));
  }
  // The record is returned only after the write succeeds, so callers hold exactly what is on disk.
  RETURN_IF_ERROR(write_file_atomic(path, text));
  return stored;
}

}  // namespace halvern
