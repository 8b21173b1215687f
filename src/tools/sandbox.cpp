#include "tools/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "core/text.h"
#include "platform/child_output.h"
#include "platform/find_executable.h"
#include "platform/process.h"

extern char** environ;

namespace halvern {

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

bool looks_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string_view text(upper);
  return text.ends_with("_KEY") || text.ends_with("_TOKEN") || text.ends_with("_SECRET") ||
         text.find("PASSWORD") != std::string_view::npos || text.find("CREDENTIAL") != std::string_view::npos;
}

// What a program needs to behave as in a terminal, and nothing that lends it the application's
// credentials or reach: no API keys, no proxy settings, no session bus, no runtime folder.
bool passes_to_commands(std::string_view name) {
  if (looks_secret(name)) return false;
  static constexpr std::array<std::string_view, 9> kNames = {"PATH", "HOME",    "LANG",  "TERM",  "TZ",
                                                             "USER", "LOGNAME", "SHELL", "TMPDIR"};
  for (auto allowed : kNames) {
    if (name == allowed) return true;
  }
  if (name.starts_with("LC_")) return true;
  return name.starts_with("XDG_") && name != "XDG_RUNTIME_DIR";
}

constexpr std::string_view kEnableHelp =
    "Install the package bubblewrap (sudo apt install bubblewrap) and make sure the kernel lets users create "
    "namespaces (sysctl kernel.unprivileged_userns_clone=1; on Ubuntu also "
    "kernel.apparmor_restrict_unprivileged_userns=0). Or turn on \"Run commands without a sandbox\" in Settings.";

}  // namespace

SandboxLayout sandbox_layout(const fs::path& project) {
  SandboxLayout layout;
  layout.project = project;
  layout.home = home_dir();
  if (auto data = locate_app_data_dir()) layout.data_dir = *data;
  return layout;
}

std::vector<std::string> bubblewrap_arguments(const SandboxLayout& layout, bool network, const fs::path& program,
                                              const std::vector<std::string>& args, std::optional<int> seccomp_fd) {
  std::vector<std::string> out = {
      // Everything of the system readable and nothing writable; fresh /dev and /proc of its own.
      "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      // Private, empty and writable: what a build expects to scribble in, thrown away afterwards.
      "--tmpfs", "/tmp", "--tmpfs", "/var/tmp",
      // The runtime folders (session bus, keyring, Wayland and PulseAudio sockets) and every home.
      "--tmpfs", "/run", "--tmpfs", "/home", "--tmpfs", "/root"};
  const fs::path project_path = layout.project.lexically_normal();
  const std::string project = project_path.string();
  std::optional<std::string> home;
  // A home folder inside the project is the project's, and so writable: the user chose it.
  if (layout.home && layout.home->is_absolute() && layout.home->lexically_normal() != "/" &&
      !inside(layout.home->lexically_normal(), project_path)) {
    home = layout.home->lexically_normal().string();
    // Hidden, then a few tool folders shown read-only, then made read-only itself below so that
    // nothing can be left there for a later run or for the user's own shell.
    out.insert(out.end(), {"--tmpfs", *home});
    for (auto folder : kHomeToolFolders) {
      std::string path = (fs::path(*home) / folder).string();
      out.insert(out.end(), {"--ro-bind-try", path, path});
    }
  }
  out.insert(out.end(), {"--bind", project, project});
  // Halvern's own files stay out of sight wherever they are, inside the project too; but a data
  // folder that holds the project cannot be hidden without hiding the project.
  if (layout.data_dir && layout.data_dir->is_absolute()) {
    fs::path data = layout.data_dir->lexically_normal();
    std::error_code error;
    if (!inside(project_path, data) && fs::is_directory(data, error)) out.insert(out.end(), {"--tmpfs", data.string()});
  }
  if (home) out.insert(out.end(), {"--remount-ro", *home});
  out.insert(out.end(), {// Every namespace of its own: no network, no IPC with the desktop, and a PID namespace
                         // whose first process takes every other with it when it ends.
                         "--unshare-all", "--die-with-parent",
                         // No controlling terminal to push keystrokes into (TIOCSTI).
                         "--new-session",
                         // Root outside is no one special inside.
                         "--cap-drop", "ALL"});
  if (network) out.insert(out.end(), {"--share-net"});
  if (seccomp_fd) out.insert(out.end(), {"--seccomp", std::to_string(*seccomp_fd)});
  out.insert(out.end(), {"--chdir", project, "--", program.string()});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Result<UniqueFd> unix_socket_filter() {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  const std::array<sock_filter, 11> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      // Another instruction set (32-bit compatibility calls) has other numbers: nothing of it runs.
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      // The x32 calling convention reaches the same calls under numbers with bit 30 set.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 5, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 0, 0, 0),
#endif
      // io_uring creates sockets without a socket() call the filter could see.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 2),
      // The low half of the first argument, the address family (both processors are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
  }};
  UniqueFd file(::memfd_create("halvern-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid()) return fail(system_error_text(errno));
  const char* bytes = reinterpret_cast<const char*>(program.data());
  size_t left = sizeof program;
  while (left > 0) {
    ssize_t wrote = ::write(file.get(), bytes, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(system_error_text(errno));
    bytes += wrote;
    left -= static_cast<size_t>(wrote);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(system_error_text(errno));
  // bwrap reads it from its own copy of the descriptor; nobody may change it in between.
  ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return file;
#else
  return fail("this processor has no network filter for the sandbox");
#endif
}

std::string sandbox_state_text(const CommandIsolation& isolation) {
  if (!isolation.sandboxed) return "Not sandboxed: runs with your full access";
  return isolation.network ? "Sandboxed: network allowed, writes only in the project"
                           : "Sandboxed: no network, writes only in the project";
}

namespace {

std::string not_run(std::string_view program) {
  return program.empty() ? std::string("Commands will not run") : fmt::format("`{}` was not run", program);
}

}  // namespace

std::string sandbox_missing_message(std::string_view program) {
  return fmt::format("{}: bubblewrap (bwrap), which runs commands in a sandbox, is not installed. {}", not_run(program),
                     kEnableHelp);
}

std::string sandbox_failed_message(std::string_view program, std::string_view detail) {
  return fmt::format("{}: the sandbox could not be created ({}). {}", not_run(program), detail, kEnableHelp);
}

std::optional<std::string> bubblewrap_setup_error(int exit_code, std::string_view standard_error) {
  if (exit_code != 1 || standard_error.empty()) return std::nullopt;
  std::optional<std::string> first;
  for (std::string_view rest = standard_error; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (!line.starts_with("bwrap: ")) return std::nullopt;
    if (!first) first = std::string(line.substr(7));
  }
  return first;
}

std::optional<std::string> probe_sandbox(const CommandIsolation& isolation, const std::optional<std::string>& project) {
  if (!isolation.sandboxed) return std::nullopt;
  auto bwrap = isolation.bubblewrap ? std::optional<fs::path>(*isolation.bubblewrap) : find_executable("bwrap");
  if (!bwrap || !fs::exists(*bwrap)) return sandbox_missing_message("");
  std::error_code error;
  fs::path folder = project && !project->empty() ? fs::absolute(*project, error) : fs::temp_directory_path(error);
  if (error) return sandbox_failed_message("", error.message());
  SandboxLayout layout = sandbox_layout(folder);
  std::optional<UniqueFd> filter;
  if (isolation.network) {
    auto made = unix_socket_filter();
    if (!made) return sandbox_failed_message("", made.error());
    filter = std::move(*made);
  }
  SpawnOptions options;
  options.program = *bwrap;
  options.args = bubblewrap_arguments(layout, isolation.network, "/bin/true", {}, filter ? std::optional(3) : std::nullopt);
  options.environment = command_environment(true);
  options.working_dir = folder;
  if (filter) options.inherited_fds.push_back(filter->get());
  options.output = ChildOutput::pipes;
  options.parent_death = ParentDeath::kill_child;
  auto child = ChildProcess::spawn(options);
  if (!child) return sandbox_failed_message("", child.error());
  auto run = collect_child_output(*child, std::chrono::steady_clock::now() + std::chrono::seconds(10), {}, 4096);
  if (!run) return sandbox_failed_message("", run.error());
  if (run->end != WaitEnd::exited) return sandbox_failed_message("", "bwrap did not finish");
  if (run->status->exited() && run->status->code() == 0) return std::nullopt;
  std::string detail = bubblewrap_setup_error(run->status->exited() ? run->status->code() : -1, run->err.bytes)
                           .value_or(std::string(trim_unicode(decode_utf8_lossy(run->err.bytes))));
  if (detail.empty()) detail = "bwrap failed";
  return sandbox_failed_message("", detail);
}

std::vector<std::string> command_environment(bool sandboxed) {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = text.substr(0, equals);
    if (sandboxed && name == "TMPDIR") continue;
    if (passes_to_commands(name)) kept.emplace_back(text);
  }
  if (sandboxed) kept.emplace_back("TMPDIR=/tmp");
  return kept;
}

}  // namespace halvern
