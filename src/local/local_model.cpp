/*
 * Works out where the weights live, where llama-server is, and what the settings dialog should
 * show. default_runner_search gathers this process's places into a RunnerSearch, which both
 * find_llama_server_in and runner_hint_for read, so the lookup and the hint start from the same
 * data directory. local_status runs one such search, stats the weights, and takes the server
 * slot's lock only to see whether a handle is held.
 */
#include "local/local_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/data_dir.h"
#include "core/text.h"
#include "platform/find_executable.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

bool names_regular_file(const fs::path& path) {
  struct stat st;
  // stat follows symbolic links; a directory or a missing path gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> current_dir() {
  std::error_code error;
  fs::path dir = fs::current_path(error);
  // An unreadable working directory leaves working_dir absent rather than failing the search.
  if (error) return std::nullopt;
  return dir;
}

}  // namespace

// native() gives the raw bytes of the name, which need not be UTF-8.
std::string path_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

Result<fs::path> model_path() {
  ASSIGN_OR_RETURN(fs::path models, app_data_subdir(kWeightsDirName));
  return models / kWeightsFileName;
}

RunnerSearch default_runner_search() {
  RunnerSearch where;
  if (auto data = app_data_dir()) where.data_dir = *data;
  // An unset PATH stays absent, which is not the same as an empty one.
  if (const char* path = std::getenv("PATH")) where.path_variable = std::string(path);
  where.working_dir = current_dir();
  where.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  where.home = home_dir();
  return where;
}

std::optional<fs::path> find_llama_server_in(const RunnerSearch& where) {
  if (where.data_dir) {
    fs::path private_dir = *where.data_dir / kPrivateRunnerDirName;
    if (create_dir_all(private_dir)) {
      fs::path candidate = private_dir / kRunnerName;
      if (names_regular_file(candidate)) return candidate;
    }
  }
  std::optional<std::string_view> path_variable;
  // The view points into where.path_variable and stays valid as long as where does.
  if (where.path_variable) path_variable = *where.path_variable;
  if (auto found = find_executable_with(kRunnerName, path_variable, where.home, where.working_dir)) return found;
  for (const auto& dir : where.fixed_dirs) {
    if (names_regular_file(dir / kRunnerName)) return dir / kRunnerName;
  }
  if (where.home) {
    for (const char* dir : {".local/bin", ".cargo/bin"}) {
      fs::path candidate = *where.home / dir / kRunnerName;
      if (names_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string runner_hint_for(const RunnerSearch& where) {
  std::string first =
      where.data_dir ? path_text(*where.data_dir / kPrivateRunnerDirName) : std::string("the data directory's bin folder");
  return "Halvern looks for llama-server in " + first +
         " first, then on PATH, then in /usr/local/bin, ~/.local/bin and ~/.cargo/bin. llama.cpp's release archive "
         "or a distribution package provides it.";
}

// Each call rebuilds the search from the environment, so a changed PATH is seen the next time.
std::string runner_hint() { return runner_hint_for(default_runner_search()); }

std::optional<fs::path> find_llama_server() { return find_llama_server_in(default_runner_search()); }

ordered_json encode_local_status(const LocalStatus& status) {
  ordered_json out = ordered_json::object();
  out["model_present"] = status.model_present;
  // Absent paths become JSON null; ordered_json keeps insertion order, which follows the members
  // of LocalStatus.
  out["model_path"] = status.model_path ? ordered_json(*status.model_path) : ordered_json(nullptr);
  out["model_bytes"] = status.model_bytes;
  out["runner_present"] = status.runner_present;
  out["runner_path"] = status.runner_path ? ordered_json(*status.runner_path) : ordered_json(nullptr);
  out["running"] = status.running;
  out["base_url"] = status.base_url;
  out["model_url"] = status.model_url;
  out["runner_hint"] = status.runner_hint;
  return out;
}

Result<LocalStatus> local_status(LocalServerSlot& slot, int port) {
  ASSIGN_OR_RETURN(fs::path weights, model_path());
  LocalStatus status;
  status.base_url = local_base_url(port);
  struct stat st;
  bool readable = ::stat(weights.c_str(), &st) == 0;
  // A path that cannot be stat'ed reports 0 bytes; model_bytes is filled in even when the file
  // does not count as present.
  status.model_bytes = readable ? static_cast<uint64_t>(st.st_size) : 0;
  // The size must exceed the threshold strictly, so a file of exactly 104857600 bytes is not
  // present.
  status.model_present = readable && S_ISREG(st.st_mode) && status.model_bytes > kWeightsPresenceThreshold;
  if (status.model_present) status.model_path = path_text(weights);

  RunnerSearch where = default_runner_search();
  status.runner_hint = runner_hint_for(where);
  if (auto runner = find_llama_server_in(where)) {
    status.runner_present = true;
    status.runner_path = path_text(*runner);
  }
  {
    std::lock_guard lock(slot.mutex);
    // The lock covers only this read of the handle.
    status.running = slot.handle != nullptr;
  }
  return status;
}

}  // namespace halvern
