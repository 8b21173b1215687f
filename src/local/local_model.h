#pragma once

// The local model's fixed facts: where its weights live, how the `llama-server` program that
// serves them is found, the loopback port and addresses, and the status record of the settings
// dialog.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/local_server.h"
#include "core/json.h"
#include "core/result.h"
#include "net/local_address.h"

namespace halvern {

inline constexpr const char* kWeightsDirName = "models";
inline constexpr const char* kWeightsFileName = "tirro-code-1.7b-Q4_K_M.gguf";
inline constexpr const char* kWeightsUrl =
    "https://huggingface.co/HalvernAi/tirro-code-1.7b-GGUF/resolve/main/tirro-code-1.7b-Q4_K_M.gguf";
inline constexpr const char* kRunnerName = "llama-server";
inline constexpr const char* kPrivateRunnerDirName = "bin";
// A weights file must be larger than this to count as downloaded.
inline constexpr uint64_t kWeightsPresenceThreshold = 104857600;

// The weights path (<data>/models/<file>), creating the data directory and its "models" folder.
// Whether the file exists is left to the caller. Fails with "cannot locate the app data
// directory" or "cannot create {}: {}". Any thread.
Result<std::filesystem::path> model_path();

// Where the program lookup looks, so tests can point every place at temporary folders.
struct RunnerSearch {
  std::optional<std::filesystem::path> data_dir;  // absent: the private "bin" folder is skipped
  std::optional<std::string> path_variable;       // absent: no PATH at all
  std::optional<std::filesystem::path> working_dir;  // for relative PATH entries
  std::vector<std::filesystem::path> fixed_dirs;  // package-manager folders, in order
  std::optional<std::filesystem::path> home;      // for "~" in PATH and the per-user folders
};

// The places of this process: its data directory (if it can be had), PATH, working directory,
// "/opt/homebrew/bin" then "/usr/local/bin", and the home folder.
RunnerSearch default_runner_search();

// First hit wins: <data>/bin/llama-server (the "bin" folder is created when missing; a failure to
// create it skips the step), then PATH as a shell looks it up, then each fixed folder, then
// <home>/.local/bin and <home>/.cargo/bin. Only the PATH step asks for the execute bit; the
// others take any regular file (symbolic links followed), so a non-executable private copy wins
// and starting it fails with a message rather than silently running another program.
std::optional<std::filesystem::path> find_llama_server_in(const RunnerSearch& where);
std::optional<std::filesystem::path> find_llama_server();

// The answer of `local_status`; members in this order are the JSON keys.
struct LocalStatus {
  bool model_present = false;
  std::optional<std::string> model_path;
  uint64_t model_bytes = 0;
  bool runner_present = false;
  std::optional<std::string> runner_path;
  bool running = false;
  std::string base_url = kLocalBaseUrl;
  std::string model_url = kWeightsUrl;
  std::string runner_hint;
};

// Where the lookup searches and what provides the program, for a person who has to install it:
// "Halvern looks for llama-server in <data>/bin first, then on PATH, then in /usr/local/bin,
// ~/.local/bin and ~/.cargo/bin. llama.cpp's release archive or a distribution package provides
// it."
std::string runner_hint_for(const RunnerSearch& where);
std::string runner_hint();

ordered_json encode_local_status(const LocalStatus& status);

// A handful of file-system checks and one short look at the local server slot (waiting while a
// stop holds it). Never touches the network: `running` means this application holds a server
// child, not that the port answers. Creates the data directory and its "models" and "bin"
// folders when missing. Fails only with `model_path`'s messages. Any thread but the GTK thread.
Result<LocalStatus> local_status(LocalServerSlot& slot, int port = LOCAL_PORT);

// Path text for the page: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace halvern
