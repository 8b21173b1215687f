#pragma once

// The box run_command starts programs in: bubblewrap (bwrap) with the root file system read-only,
// the project folder writable, a private /tmp, no network unless a call is allowed it, the home
// folder hidden but for a few read-only tool folders, and its own PID namespace that dies with
// Halvern. Without a working bwrap nothing runs unless the user turned the sandbox off.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvern {

// How one run_command call is isolated: what the settings say and what the user chose on the card.
struct CommandIsolation {
  bool sandboxed = true;  // false only when the user turned the sandbox off in the settings
  bool network = false;   // "Allow network for this call"
  // The bwrap program; absent: looked up on PATH at the call.
  std::optional<std::filesystem::path> bubblewrap;
};

// The folders the box is built from, read from the environment by `sandbox_layout`.
struct SandboxLayout {
  std::filesystem::path project;                // absolute; bound read-write
  std::optional<std::filesystem::path> home;    // hidden but for kHomeToolFolders, read-only
  std::optional<std::filesystem::path> data_dir;  // Halvern's own files: hidden when it exists
};

// Folders under the home folder that builds read from, bound read-only when they exist: compilers
// and their package caches installed per user. Nothing that holds credentials (~/.ssh, ~/.gnupg,
// ~/.netrc, ~/.npmrc, ~/.cargo/credentials.toml, ~/.config other than git's, the keyrings).
inline constexpr std::string_view kHomeToolFolders[] = {
    ".cargo/bin", ".cargo/registry", ".cargo/git", ".rustup", ".local/bin", ".local/lib",
    ".pyenv",     ".nvm",            ".npm",       ".m2/repository", ".gradle/caches", ".gitconfig",
    ".config/git"};

SandboxLayout sandbox_layout(const std::filesystem::path& project);

// bwrap's arguments (without the program name itself) that run `program` with `args` in the box,
// ending with "--" and the command. With `seccomp_fd`, the filter of `unix_socket_filter` is
// loaded from that descriptor number in bwrap.
std::vector<std::string> bubblewrap_arguments(const SandboxLayout& layout, bool network,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& args, std::optional<int> seccomp_fd);

// A sealed in-memory file holding a seccomp program (classic BPF) that refuses to create Unix
// sockets and io_uring instances. A call allowed the network shares the host's network namespace
// and with it abstract Unix sockets, where a session bus or an X server may listen; this keeps
// such a call to IP. Fails with the system's error text, or when this processor has no filter.
Result<UniqueFd> unix_socket_filter();

// The text the card and the model read about the box of a call.
std::string sandbox_state_text(const CommandIsolation& isolation);

// Why a sandboxed call of `program` cannot run, and what the user can do about it; with an empty
// `program`, the same said of commands in general ("Commands will not run: …").
std::string sandbox_missing_message(std::string_view program);
std::string sandbox_failed_message(std::string_view program, std::string_view detail);

// bwrap's own complaint when it stopped before the program ran: exit status 1 and standard error
// holding nothing but lines of its own ("bwrap: …"). Its first line, or nothing.
std::optional<std::string> bubblewrap_setup_error(int exit_code, std::string_view standard_error);

// Whether the box can be made for `project` (absent: the temporary directory): runs `true` in it.
// Nothing when it works, else the message of `sandbox_failed_message` / `sandbox_missing_message`
// for commands in general. Blocks for the few milliseconds bwrap takes; not on the GTK thread.
std::optional<std::string> probe_sandbox(const CommandIsolation& isolation,
                                         const std::optional<std::string>& project = std::nullopt);

// The environment a command runs with: an allow-list of the application's (PATH, HOME, LANG,
// LC_*, TERM, TZ, USER, LOGNAME, SHELL, TMPDIR, XDG_* but XDG_RUNTIME_DIR), never a name that
// looks like a secret (*_KEY, *_TOKEN, *_SECRET, *PASSWORD*, *CREDENTIAL*) nor the session bus.
// In the box TMPDIR is its private /tmp.
std::vector<std::string> command_environment(bool sandboxed);

}  // namespace halvern
