#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/data_dir.h"

extern char** environ;

namespace halvern {

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// argv for exec: the program path first, then the arguments. The strings must outlive the call.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The usual path: glibc's posix_spawn (clone with CLONE_VFORK), which reports a failure of the
// file actions or of exec as its return value.
Result<pid_t> spawn_posix(const SpawnOptions& options, char* const argv[], char* const envp[], int out_fd,
                          int err_fd, const std::vector<int>& inherited) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(system_error_text(rc));
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(system_error_text(rc));
  }

  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && out_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && options.working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  for (size_t i = 0; rc == 0 && i < inherited.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&actions, inherited[i], static_cast<int>(3 + i));
  }
  // Descriptors that other threads opened without O_CLOEXEC must not leak into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + inherited.size()));

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ChildGroup::own) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &no_signals);
  // Ignored signals (SIGPIPE, typically) would otherwise stay ignored in the child.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all_signals);
  if (rc == 0 && options.group == ChildGroup::own) rc = posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

// Sends SIGKILL to every child of the calling (single-threaded) process and reaps it, round after
// round, until none is left: orphans of the killed ones are handed to this process (it is a child
// subreaper) and so show up in the next round. Only async-signal-safe calls: it runs in a child
// forked from a threaded process.
void kill_every_descendant(pid_t program) {
  for (;;) {
    int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (list < 0) {
      // Without /proc the program's group is what can still be reached.
      ::kill(-program, SIGKILL);
      ::kill(program, SIGKILL);
      int status;
      while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
      }
      return;
    }
    bool any = false;
    char buffer[512];
    pid_t child = 0;
    bool in_number = false;
    auto end_child = [&] {
      ::kill(child, SIGKILL);
      int status;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      any = true;
      child = 0;
      in_number = false;
    };
    ssize_t got;
    while ((got = ::read(list, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] >= '0' && buffer[i] <= '9') {
          child = child * 10 + (buffer[i] - '0');
          in_number = true;
        } else if (in_number) {
          end_child();
        }
      }
    }
    if (in_number) end_child();
    ::close(list);
    if (!any) {
      int status;
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      return;
    }
  }
}

// The supervisor's life: waits for the program, reaping orphans as they end; once the program has
// ended (or the handle or the application's end asks with SIGTERM, SIGINT or SIGHUP) it ends every
// descendant and then ends the way the program did, so the handle reads the program's status.
[[noreturn]] void supervise_program(pid_t program) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // The pipes' write ends (and the rest of the application's descriptors) must not stay open here,
  // or the output would never reach its end.
  ::close_range(3, ~0U, 0);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, sig);
  int program_status = 0;
  for (bool ended = false; !ended;) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&wanted, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      kill_every_descendant(program);
      ::_exit(128 + SIGKILL);
    }
    int status;
    pid_t got;
    while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (got == program) {
        program_status = status;
        ended = true;
      }
    }
  }
  kill_every_descendant(program);
  if (WIFEXITED(program_status)) ::_exit(WEXITSTATUS(program_status));
  const int sig = WTERMSIG(program_status);
  rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// fork + exec for children that must die with the application: PR_SET_PDEATHSIG can only be set
// by the child itself, which posix_spawn cannot do. Between fork and exec the child calls only
// async-signal-safe functions; a failure there reaches the parent as an errno through a pipe.
Result<pid_t> spawn_forked(const SpawnOptions& options, char* const argv[], char* const envp[], int out_fd,
                           int err_fd, const std::vector<int>& inherited_fds) {
  ASSIGN_OR_RETURN(Pipe report, make_pipe());
  const char* working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  const bool own_group = options.group == ChildGroup::own;
  const pid_t parent = ::getpid();
  const int* inherited = inherited_fds.data();
  const size_t inherited_count = inherited_fds.size();

  const bool supervise = options.supervise_descendants;

  // No handler of the application may run in the child before it resets them all.
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto die = [&](int error) {
      ssize_t ignored = ::write(report.write.get(), &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    // Becomes the program; `expected_parent` is the process whose end must end it too.
    auto exec_program = [&](pid_t expected_parent) {
      if (own_group && ::setpgid(0, 0) != 0) die(errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
      if (::getppid() != expected_parent) ::_exit(127);  // it already ended
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) die(errno);
      if (::dup2(null_fd, 0) < 0) die(errno);
      if (::dup2(out_fd >= 0 ? out_fd : null_fd, 1) < 0 || ::dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) die(errno);
      if (working_dir && ::chdir(working_dir) != 0) die(errno);
      for (size_t i = 0; i < inherited_count; ++i) {
        if (::dup2(inherited[i], static_cast<int>(3 + i)) < 0) die(errno);
      }
      ::close_range(static_cast<unsigned>(3 + inherited_count), ~0U, CLOSE_RANGE_CLOEXEC);
      struct sigaction default_action = {};
      default_action.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp);
      die(errno);
    };
    if (!supervise) exec_program(parent);

    // The supervisor: every orphan among the program's descendants becomes its child, so it can
    // end them all, even those that left the program's group or session.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);
    const pid_t supervisor = ::getpid();
    pid_t program = ::fork();
    if (program < 0) die(errno);
    if (program == 0) exec_program(supervisor);
    supervise_program(program);
  }
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(system_error_text(fork_error));

  report.write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error_text(child_error));
  }
  return pid;
}

// The one thread that starts children with a parent-death signal. It is never joined: it waits
// for work until the process ends, which is exactly how long its children may live.
class DeathSignalSpawner {
 public:
  static DeathSignalSpawner& instance() {
    static DeathSignalSpawner* spawner = new DeathSignalSpawner;  // deliberately never destroyed
    return *spawner;
  }

  Result<pid_t> run(std::function<Result<pid_t>()> job) {
    std::packaged_task<Result<pid_t>()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(task));
    }
    m_wake.notify_one();
    return result.get();
  }

 private:
  DeathSignalSpawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<Result<pid_t>()> job;
        {
          std::unique_lock lock(m_mutex);
          m_wake.wait(lock, [&] { return !m_jobs.empty(); });
          job = std::move(m_jobs.front());
          m_jobs.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::packaged_task<Result<pid_t>()>> m_jobs;
};

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(m_status); }
int ExitStatus::code() const { return WEXITSTATUS(m_status); }
int ExitStatus::signal() const { return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0; }

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  std::string program = options.program.string();
  // The system would read such strings only up to their NUL byte: a different file, folder or argument.
  if (program.find('\0') != std::string::npos) return fail(system_error_text(ENOENT));
  if (options.working_dir && options.working_dir->string().find('\0') != std::string::npos) {
    return fail(system_error_text(ENOENT));
  }
  for (const auto& arg : options.args) {
    if (arg.find('\0') != std::string::npos) return fail("an argument contains a NUL byte");
  }
  std::vector<char*> argv = make_argv(program, options.args);
  std::vector<char*> given_environment;
  if (options.environment) {
    for (const auto& entry : *options.environment) {
      if (entry.find('\0') != std::string::npos) return fail("an environment variable contains a NUL byte");
      given_environment.push_back(const_cast<char*>(entry.c_str()));
    }
    given_environment.push_back(nullptr);
  }
  char* const* envp = options.environment ? given_environment.data() : environ;

  Pipe out, err;
  if (options.output == ChildOutput::pipes) {
    ASSIGN_OR_RETURN(out, make_pipe());
    ASSIGN_OR_RETURN(err, make_pipe());
  }
  int out_fd = out.write.get(), err_fd = err.write.get();
  if (options.output == ChildOutput::descriptor) {
    if (options.output_fd < 0) return fail(system_error_text(EBADF));
    out_fd = err_fd = options.output_fd;
  }

  // Each descriptor to pass on is first copied above the numbers they go to, so that moving one
  // into place never overwrites another, and dup2 never meets a descriptor on its own number
  // (which would keep its close-on-exec flag).
  const int first_free = static_cast<int>(3 + options.inherited_fds.size());
  std::vector<UniqueFd> raised;
  std::vector<int> inherited;
  for (int fd : options.inherited_fds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return fail(system_error_text(errno));
    raised.emplace_back(copy);
    inherited.push_back(copy);
  }

  Result<pid_t> pid = options.parent_death == ParentDeath::kill_child || options.supervise_descendants
                          ? DeathSignalSpawner::instance().run(
                                [&] { return spawn_forked(options, argv.data(), envp, out_fd, err_fd, inherited); })
                          : spawn_posix(options, argv.data(), envp, out_fd, err_fd, inherited);
  if (!pid) return fail(pid.error());

  // A supervised program's group is the supervisor's to end: the handle signals the supervisor.
  ChildProcess child(*pid, options.group == ChildGroup::own && !options.supervise_descendants);
  child.m_supervisor = options.supervise_descendants;
  child.m_stdout = std::move(out.read);
  child.m_stderr = std::move(err.read);
  return child;  // the write ends close here, so the pipes end when the child's copies do
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_own_group(other.m_own_group),
      m_supervisor(other.m_supervisor),
      m_armed(std::exchange(other.m_armed, false)),
      m_status(other.m_status),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // The child held so far is let go of by `taken`'s destructor, which kills and reaps it.
  ChildProcess taken(std::move(other));
  std::swap(m_pid, taken.m_pid);
  std::swap(m_own_group, taken.m_own_group);
  std::swap(m_supervisor, taken.m_supervisor);
  std::swap(m_armed, taken.m_armed);
  std::swap(m_status, taken.m_status);
  std::swap(m_stdout, taken.m_stdout);
  std::swap(m_stderr, taken.m_stderr);
  return *this;
}

ChildProcess::~ChildProcess() {
  if (m_pid <= 0 || !m_armed || m_status) return;
  kill();
  int status;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::kill() {
  if (m_pid <= 0 || m_status) return;
  if (m_supervisor) {
    // It ends every descendant itself and then exits; SIGKILL would leave them to run on.
    ::kill(m_pid, SIGTERM);
    return;
  }
  // The group first, while its leader is not reaped and its id cannot have been reused.
  if (m_own_group) ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (m_status) return m_status;
  if (m_pid <= 0) return fail(system_error_text(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(m_pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(system_error_text(errno));
  if (got == 0) return std::optional<ExitStatus>();
  m_status = ExitStatus(status);
  return m_status;
}

Result<bool> ChildProcess::has_exited() {
  if (m_status) return true;
  if (m_pid <= 0) return fail(system_error_text(ECHILD));
  siginfo_t info = {};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(system_error_text(errno));
  return info.si_pid != 0;
}

Result<ExitStatus> ChildProcess::wait() {
  if (m_status) return *m_status;
  if (m_pid <= 0) return fail(system_error_text(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(m_pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(system_error_text(errno));
  m_status = ExitStatus(status);
  return *m_status;
}

}  // namespace halvern
