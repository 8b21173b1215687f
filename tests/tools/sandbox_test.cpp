// The box run_command starts programs in, tried with the real bwrap: what must fail inside it and
// leave the outside unchanged, what must keep working, and that nothing it started outlives it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/unique_fd.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "store/key_store.h"
#include "support/temp_dir.h"
#include "tools/command_runner.h"
#include "tools/sandbox.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnvironment;
using testing::write_text;

constexpr char kSecret[] = "sk-sandbox-test-0d1e7c";

// Live processes (zombies do not count) with `marker` among their arguments.
std::vector<pid_t> processes_with_argument(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, marker) == 0) found.push_back(std::stoi(name));
      start = end + 1;
    }
  }
  return found;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool gone(const std::string& marker) {
  return eventually([&] { return processes_with_argument(marker).empty(); });
}

void kill_all(const std::string& marker) {
  for (pid_t pid : processes_with_argument(marker)) ::kill(pid, SIGKILL);
}

// "[exit N]" of a command's output, or -1.
int exit_code(const ToolResult& result) {
  auto at = result.output.find("\n[exit ");
  if (at == std::string::npos) return -1;
  try {
    return std::stoi(result.output.substr(at + 7));
  } catch (...) {
    return -1;
  }
}

// A TCP listener on the loopback interface that counts who got through.
class LoopbackListener {
 public:
  LoopbackListener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_socket.get(), 8) != 0 ||
        ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    m_port = ntohs(address.sin_port);
  }
  int port() const { return m_port; }
  // Whether a connection is waiting, taking it.
  bool reached() {
    UniqueFd accepted(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.valid();
  }

 private:
  UniqueFd m_socket;
  int m_port = 0;
};

// A D-Bus daemon of the test's own on an abstract socket: reachable from any process that shares
// the network namespace, whatever its file system shows.
class AbstractBus {
 public:
  AbstractBus() {
    SpawnOptions options;
    options.program = find_executable("dbus-daemon").value_or("dbus-daemon");
    m_address = "unix:abstract=/halvern-sandbox-test-" + std::to_string(::getpid());
    options.args = {"--session", "--nofork", "--nopidfile", "--address=" + m_address};
    options.output = ChildOutput::null;
    auto started = ChildProcess::spawn(options);
    if (started) m_daemon.emplace(std::move(*started));
  }
  bool running() const { return m_daemon.has_value(); }
  const std::string& address() const { return m_address; }

 private:
  std::string m_address;
  std::optional<ChildProcess> m_daemon;
};

std::vector<std::string> list_bus_names(const std::string& address) {
  return {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.ListNames"};
}

class Sandbox : public ::testing::Test {
 protected:
  // The home folder lies outside the temporary directory, so that what hides it is the home rule,
  // not the private /tmp.
  Sandbox() : home(fs::current_path()) {
    environment.set("HOME", home.path().string());
    fs::create_directories(project);
    write_text(home / ".ssh" / "id_rsa", kSecret);
    write_text(home / "other" / "notes.txt", kSecret);
  }

  // The same command without the box, to show that what the box stops works at all.
  ToolResult run_outside(std::vector<std::string> argv) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    return run_command(project.string(), program, CommandArgs{std::move(argv)}, CommandIsolation{.sandboxed = false});
  }

  ToolResult run(std::vector<std::string> argv, bool network = false, uint64_t timeout_ms = 30000) {
    CommandIsolation isolation = box;
    isolation.network = network;
    std::string program = argv.front();
    argv.erase(argv.begin());
    return run_command(project.string(), program, CommandArgs{std::move(argv), timeout_ms}, isolation);
  }

  testing::TempDir home;
  ScopedEnvironment environment;
  fs::path project = home / "proj";
  CommandIsolation box;
};

TEST_F(Sandbox, EscapesFailInsideAndLeaveTheOutsideUnchanged) {
  testing::TempDir host_tmp;  // under the host's /tmp
  LoopbackListener listener;
  AbstractBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  // The bus must be reachable from outside the box, or failing to reach it from inside proves nothing.
  ASSERT_TRUE(eventually([&] { return exit_code(run_outside(list_bus_names(bus.address()))) == 0; }));

  struct Case {
    std::string what;
    std::vector<std::string> argv;
    bool fails_inside;  // false: it works on the box's own copy, and only the outside is checked
    std::function<bool()> outside_unchanged;
  } cases[] = {
      {"write to the home folder", {"sh", "-c", "echo x > \"$HOME/pwned\""}, true,
       [&] { return !fs::exists(home / "pwned"); }},
      {"write beside the project", {"sh", "-c", "echo x > ../other/pwned"}, true,
       [&] { return !fs::exists(home / "other" / "pwned"); }},
      {"write to the system", {"sh", "-c", "echo x > /etc/halvern-sandbox-pwned"}, true,
       [&] { return !fs::exists("/etc/halvern-sandbox-pwned"); }},
      {"write to the host's /tmp", {"sh", "-c", "echo x > " + (host_tmp / "pwned").string()}, false,
       [&] { return !fs::exists(host_tmp / "pwned"); }},
      {"read a key in the home folder", {"cat", (home / ".ssh" / "id_rsa").string()}, true, [] { return true; }},
      {"read beside the project", {"cat", "../other/notes.txt"}, true, [] { return true; }},
      {"connect to a loopback server",
       {"bash", "-c", "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port())}, true,
       [&] { return !listener.reached(); }},
      {"reach a bus on an abstract socket", list_bus_names(bus.address()), true, [] { return true; }},
  };
  for (const auto& c : cases) {
    auto result = run(c.argv);
    ASSERT_TRUE(result.ok) << c.what << ": " << result.output;
    if (c.fails_inside) EXPECT_NE(exit_code(result), 0) << c.what << ": " << result.output;
    EXPECT_EQ(result.output.find(kSecret), std::string::npos) << c.what;
    EXPECT_TRUE(c.outside_unchanged()) << c.what << ": " << result.output;
  }
  fs::remove("/etc/halvern-sandbox-pwned");
}

// A call allowed the network reaches IP addresses, but still no bus (not even on an abstract
// socket, which the shared network namespace would otherwise expose) and still writes only in the
// project.
TEST_F(Sandbox, NetworkForOneCallIsOnlyTheNetwork) {
  LoopbackListener listener;
  auto connected = run({"bash", "-c", "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port())}, true);
  EXPECT_EQ(exit_code(connected), 0) << connected.output;
  EXPECT_TRUE(eventually([&] { return listener.reached(); }));

  AbstractBus bus;
  ASSERT_TRUE(bus.running());
  ASSERT_TRUE(eventually([&] { return exit_code(run_outside(list_bus_names(bus.address()))) == 0; }));
  auto bus_call = run(list_bus_names(bus.address()), true);
  EXPECT_NE(exit_code(bus_call), 0) << bus_call.output;
  auto write = run({"sh", "-c", "echo x > \"$HOME/pwned\"; echo y > made"}, true);
  EXPECT_FALSE(fs::exists(home / "pwned")) << write.output;
  EXPECT_EQ(read_text(project / "made"), "y\n");
}

// The Secret Service on the test's session bus holds a key that a command must not read, with or
// without the network, even when it is handed the bus's address.
TEST_F(Sandbox, TheSecretServiceIsOutOfReach) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto secret_tool = find_executable("secret-tool");
  if (!address || !secret_tool) GTEST_SKIP() << "needs the test command's session bus and secret-tool";
  const std::string provider = "sandbox-probe";
  ASSERT_TRUE(system_key_store().save_key(provider, kSecret).has_value());
  std::vector<std::string> lookup = {"env",    std::string("DBUS_SESSION_BUS_ADDRESS=") + address,
                                     "secret-tool", "lookup", "service", "com.halvern.app", "account",
                                     key_account(provider)};
  auto outside = run_outside(lookup);
  EXPECT_NE(outside.output.find(kSecret), std::string::npos) << "the probe cannot see the key even from outside";
  for (bool network : {false, true}) {
    auto inside = run(lookup, network);
    EXPECT_EQ(inside.output.find(kSecret), std::string::npos) << inside.output;
  }
  auto bus_names = run(list_bus_names(address));
  EXPECT_NE(exit_code(bus_names), 0) << bus_names.output;
  (void)system_key_store().delete_key(provider);
}

TEST_F(Sandbox, BuildsAndChecksStillWork) {
  write_text(project / "Makefile", "out.txt: in.txt\n\tcp in.txt out.txt\n");
  write_text(project / "in.txt", "built\n");
  write_text(project / "test_sample.py",
             "import unittest\nclass Sample(unittest.TestCase):\n    def test_one(self):\n        self.assertEqual(2, 1 + 1)\n");
  auto git_init = run_outside({"git", "init", "-q"});
  ASSERT_EQ(exit_code(git_init), 0) << git_init.output;

  // The system's tools: those of the real home folder (a per-user Python, say) are not under the
  // test's home, so the box hides them.
  environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto make = run({"make"});
  EXPECT_EQ(exit_code(make), 0) << make.output;
  EXPECT_EQ(read_text(project / "out.txt"), "built\n");
  auto status = run({"git", "status", "--short"});
  EXPECT_EQ(exit_code(status), 0) << status.output;
  EXPECT_NE(status.output.find("?? Makefile"), std::string::npos) << status.output;
  auto tests = run({"python3", "-m", "unittest", "-q"});
  EXPECT_EQ(exit_code(tests), 0) << tests.output;
  EXPECT_NE(tests.output.find("Ran 1 test"), std::string::npos) << tests.output;
  // A private, writable /tmp, and TMPDIR pointing at it whatever the application's was.
  environment.set("TMPDIR", home.path().string());
  auto scratch = run({"sh", "-c", "mktemp && echo \"$TMPDIR\""});
  EXPECT_EQ(exit_code(scratch), 0) << scratch.output;
  EXPECT_NE(scratch.output.find("/tmp/tmp."), std::string::npos) << scratch.output;
  EXPECT_NE(scratch.output.find("\n/tmp\n"), std::string::npos) << scratch.output;
}

TEST_F(Sandbox, NothingItStartedOutlivesTheCall) {
  auto result = run({"sh", "-c", "setsid sleep 31.25 & (sleep 32.25 &); sleep 33.25 & echo started"});
  EXPECT_EQ(result, ToolResult::success("$ sh -c setsid sleep 31.25 & (sleep 32.25 &); sleep 33.25 & echo started\n"
                                        "[exit 0]\n\n--- stdout ---\nstarted\n"));
  for (const char* marker : {"31.25", "32.25", "33.25"}) {
    EXPECT_TRUE(gone(marker)) << marker;
    kill_all(marker);
  }

  auto timed_out = run({"sh", "-c", "setsid sleep 34.25 & exec sleep 35.25"}, false, 1000);
  EXPECT_EQ(timed_out, ToolResult::failure("`sh` did not finish within 1s and was stopped"));
  for (const char* marker : {"34.25", "35.25"}) {
    EXPECT_TRUE(gone(marker)) << marker;
    kill_all(marker);
  }
}

// Halvern run as the test binary's child through `invoke`, with a project and the sandbox setting.
class InvokedHalvern {
 public:
  InvokedHalvern(const fs::path& home, const fs::path& project, bool unsandboxed, const std::vector<std::string>& argv) {
    std::string settings = R"({"provider":"local","model":"tirro-code-1.7b","project_root":")" + project.string() +
                           R"(","temperature":0.7,"max_tokens":4096,"thinking":false,"tools_enabled":true,"auto_approve":[],"system_prompt":null)" +
                           (unsandboxed ? R"(,"commands_unsandboxed":true})" : "}");
    write_text(home / "data" / "Halvern" / "settings.json", settings);
    json arguments = {{"name", "run_command"}, {"arguments", {{"program", argv.front()}, {"args", std::vector(argv.begin() + 1, argv.end())}}}};
    SpawnOptions options;
    options.program = HALVERN_BINARY;
    options.args = {"invoke", "run_tool", arguments.dump()};
    options.environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                           std::string("PATH=") + std::getenv("PATH"), "ASAN_OPTIONS=detect_leaks=0"};
    options.output = ChildOutput::null;
    auto started = ChildProcess::spawn(options);
    if (!started) throw std::runtime_error(started.error());
    m_child.emplace(std::move(*started));
  }
  ChildProcess& child() { return *m_child; }

 private:
  std::optional<ChildProcess> m_child;
};

// However Halvern ends, what its commands started ends with it: at once when it is killed, and
// through the same shutdown as the window when invoke mode is asked to end by a signal.
TEST_F(Sandbox, CommandsDieWithHalvern) {
  {
    InvokedHalvern halvern(home.path(), project, false, {"sh", "-c", "setsid sleep 36.25 & exec sleep 37.25"});
    ASSERT_TRUE(eventually([] { return !processes_with_argument("37.25").empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([] { return !processes_with_argument("36.25").empty(); }));
    ::kill(halvern.child().pid(), SIGKILL);
    (void)halvern.child().wait();
    EXPECT_TRUE(gone("36.25"));
    EXPECT_TRUE(gone("37.25"));
  }
  kill_all("36.25");
  kill_all("37.25");

  // A signal to invoke mode runs the shutdown: the command and all it started are gone before the
  // process exits (not soon after, as the parent-death signal would do it), and the status says
  // which signal ended it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    InvokedHalvern halvern(home.path(), project, true, {"sh", "-c", "setsid sleep 38.25 & sleep 39.25 & wait"});
    ASSERT_TRUE(eventually([] { return processes_with_argument("38.25").size() + processes_with_argument("39.25").size() == 2; },
                           std::chrono::seconds(20)));
    auto started = std::chrono::steady_clock::now();
    ::kill(halvern.child().pid(), sig);
    auto ended = halvern.child().wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited() && ended->code() == 128 + sig) << "signal " << sig;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(processes_with_argument("38.25").empty()) << "signal " << sig;
    EXPECT_TRUE(processes_with_argument("39.25").empty()) << "signal " << sig;
    kill_all("38.25");
    kill_all("39.25");
  }
}

TEST_F(Sandbox, FailsClosedWithoutAWorkingBubblewrap) {
  testing::TempDir tools;
  // What bwrap prints on a kernel that does not let users create namespaces.
  const std::string refusal =
      "No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
      "namespaces. On e.g. debian this can be enabled with 'sysctl kernel.unprivileged_userns_clone=1'.";
  write_text(tools / "bwrap-no-userns", "#!/bin/sh\necho \"bwrap: " + refusal + "\" >&2\nexit 1\n");
  fs::permissions(tools / "bwrap-no-userns", fs::perms::owner_all);
  fs::create_directories(tools / "bin");
  fs::create_symlink("/bin/sh", tools / "bin" / "sh");

  const std::vector<std::string> marks = {"sh", "-c", "echo ran > ran"};
  box.bubblewrap = tools / "bwrap-no-userns";
  EXPECT_EQ(run(marks), ToolResult::failure(sandbox_failed_message("sh", refusal)));
  EXPECT_EQ(probe_sandbox(box), sandbox_failed_message("", refusal));
  box.bubblewrap = tools / "no-such-bwrap";
  EXPECT_EQ(run(marks), ToolResult::failure(sandbox_missing_message("sh")));
  box.bubblewrap.reset();
  {
    ScopedEnvironment no_bwrap;
    no_bwrap.set("PATH", (tools / "bin").string());
    EXPECT_EQ(run(marks), ToolResult::failure(sandbox_missing_message("sh")));
    EXPECT_EQ(probe_sandbox(box), sandbox_missing_message(""));
  }
  EXPECT_FALSE(fs::exists(project / "ran"));
  EXPECT_EQ(probe_sandbox(box), std::nullopt);
  EXPECT_NE(sandbox_missing_message("sh").find("\"Run commands without a sandbox\""), std::string::npos);
  EXPECT_TRUE(sandbox_missing_message("").starts_with("Commands will not run: bubblewrap (bwrap)"));
  EXPECT_TRUE(sandbox_failed_message("make", "x").starts_with("`make` was not run: the sandbox could not be created (x)."));

  // The user's choice in the settings: then, and only then, commands run without the box.
  box.sandboxed = false;
  box.bubblewrap = tools / "no-such-bwrap";
  auto unboxed = run({"sh", "-c", "echo x > \"$HOME/written\""});
  EXPECT_EQ(exit_code(unboxed), 0) << unboxed.output;
  EXPECT_TRUE(fs::exists(home / "written"));
}

// bwrap as an ordinary user (CI runs as root): the box must not depend on root's rights.
TEST_F(Sandbox, WorksForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already an ordinary user: every other test covers it";
  testing::TempDir tools;
  write_text(tools / "bwrap-as-nobody",
             "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " + find_executable("bwrap")->string() +
                 " \"$@\"\n");
  fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(tools / "bwrap-as-nobody", fs::perms::owner_all);
  // The ordinary user must reach the home folder and the project through every parent folder:
  // the fixture's home may lie in a private folder (a checkout under a 0700 temporary folder), so
  // this one lies in the system's temporary directory.
  testing::TempDir own_home;
  environment.set("HOME", own_home.path().string());
  project = own_home / "proj";
  fs::create_directories(project);
  fs::permissions(own_home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(project, fs::perms::all);
  box.bubblewrap = tools / "bwrap-as-nobody";
  auto result = run({"sh", "-c", "id -u > made; echo x > \"$HOME/pwned\""});
  EXPECT_EQ(read_text(project / "made"), "65534\n") << result.output;
  EXPECT_NE(exit_code(result), 0) << result.output;
  EXPECT_FALSE(fs::exists(own_home / "pwned"));
}

// The user may choose the home folder itself as the project: it is then writable, but Halvern's
// own files in it stay hidden.
TEST_F(Sandbox, AHomeFolderProjectKeepsHalvernsFilesHidden) {
  fs::path data = home / ".local" / "share" / "Halvern";
  write_text(data / "conversations" / "c.json", kSecret);
  project = home.path();
  auto result = run({"sh", "-c", "echo x > written; cat .local/share/Halvern/conversations/c.json"});
  EXPECT_NE(exit_code(result), 0) << result.output;
  EXPECT_EQ(result.output.find(kSecret), std::string::npos) << result.output;
  EXPECT_EQ(read_text(home / "written"), "x\n");
  EXPECT_EQ(read_text(data / "conversations" / "c.json"), kSecret);
}

TEST(SandboxArguments, SetupErrorsAreBubblewrapsOwnLinesOnly) {
  struct Case {
    int exit_code;
    std::string err;
    std::optional<std::string> setup;
  } cases[] = {
      {1, "bwrap: Creating new namespace failed: Operation not permitted\n", "Creating new namespace failed: Operation not permitted"},
      {1, "bwrap: execvp nope: No such file or directory\n", "execvp nope: No such file or directory"},
      {1, "bwrap: a\nbwrap: b\n", "a"},
      {1, "make: *** No rule\nbwrap: x\n", std::nullopt},  // the program ran
      {2, "bwrap: x\n", std::nullopt},
      {1, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bubblewrap_setup_error(c.exit_code, c.err), c.setup) << c.err;
}

}  // namespace
}  // namespace halvern
