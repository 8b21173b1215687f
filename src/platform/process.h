#pragma once

// Child processes: started without a shell, held by a handle that kills and reaps them unless
// told otherwise, so no call that returns leaves a child running or a zombie behind.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvern {

// Where the child's standard output and standard error go. Standard input is always /dev/null.
// With `descriptor`, both go to SpawnOptions::output_fd (a pipe or file the caller keeps).
enum class ChildOutput { pipes, null, descriptor };

// With `own`, the child leads a new process group, and killing the child kills that group too:
// helpers it started and that are still in its group die with it.
enum class ChildGroup { own, inherit };

// With `kill_child`, the child receives SIGKILL when the application process ends, however it
// ends (Linux PR_SET_PDEATHSIG). Such children are started from one long-lived thread of the
// process, because the kernel ties this signal to the thread that started the child.
enum class ParentDeath { ignore, kill_child };

struct SpawnOptions {
  std::filesystem::path program;  // the file to run; also the child's first argument
  std::vector<std::string> args;  // the further arguments, passed as they are
  std::optional<std::filesystem::path> working_dir;  // absent: the application's own
  // "NAME=value" entries that make up the child's whole environment; absent: the application's own.
  std::optional<std::vector<std::string>> environment;
  ChildOutput output = ChildOutput::pipes;
  int output_fd = -1;  // with ChildOutput::descriptor; the caller still owns it
  // Descriptors the child receives as 3, 4, … in this order (the caller still owns them); every
  // other descriptor above 2 is closed in the child.
  std::vector<int> inherited_fds;
  ChildGroup group = ChildGroup::own;
  ParentDeath parent_death = ParentDeath::ignore;
  // Starts a small supervisor process that starts the program and adopts every orphan among its
  // descendants (a child subreaper), so that all of them, also those that left the program's group
  // or session, are killed when the program exits, when the handle kills it, and when the
  // application ends, however (the supervisor's parent-death signal). The handle's pid is the
  // supervisor's; it exits the way the program did.
  bool supervise_descendants = false;
};

// How a child ended, from its wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : m_status(wait_status) {}
  bool exited() const;  // ended through exit(); false when a signal ended it
  int code() const;     // 0..255 when exited()
  int signal() const;   // the ending signal when !exited()

 private:
  int m_status;
};

class ChildProcess {
 public:
  // Starts the child with the given environment (else the application's, unchanged), every
  // descriptor of the application closed except the three standard ones, and default signal
  // handling.
  // Fails with the system's error text alone (for example when the working directory does not
  // exist, or the program cannot be executed). Callable from any thread.
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Unless disarmed or already reaped: SIGKILL to the child (and to its group when it has its
  // own), then blocks until the child is reaped. Never throws.
  ~ChildProcess();

  pid_t pid() const { return m_pid; }
  bool has_own_group() const { return m_own_group; }

  // Read ends of the output pipes; not valid with ChildOutput::null. Callers may take them.
  UniqueFd& stdout_pipe() { return m_stdout; }
  UniqueFd& stderr_pipe() { return m_stderr; }

  // The exit status if the child has ended (it is then reaped and the status kept), nothing
  // while it still runs. Fails with the system's error text.
  Result<std::optional<ExitStatus>> try_wait();
  // Whether the child has ended, without reaping it: until try_wait or wait reaps it, its id (and
  // so the id of its own group) cannot be given to another process, and kill() still reaches what
  // is left of its group. Fails with the system's error text.
  Result<bool> has_exited();
  // Blocks until the child ends and reaps it; at once when it was already reaped.
  Result<ExitStatus> wait();
  // Sends SIGKILL to the child and, when it has its own group, to the group. Does not reap; a child
  // that has ended but is not reaped yet is harmless to signal, so its group can be ended then.
  void kill();
  // The handle lets go of the child: the destructor neither kills nor reaps it.
  void disarm() { m_armed = false; }
  bool reaped() const { return m_status.has_value(); }

 private:
  ChildProcess(pid_t pid, bool own_group) : m_pid(pid), m_own_group(own_group) {}

  pid_t m_pid = -1;
  bool m_own_group = false;
  bool m_supervisor = false;  // the child is the supervisor of supervise_descendants
  bool m_armed = true;
  std::optional<ExitStatus> m_status;  // set once the child is reaped
  UniqueFd m_stdout, m_stderr;
};

}  // namespace halvern
