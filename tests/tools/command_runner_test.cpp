#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/temp_dir.h"
#include "tools/command_runner.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnvironment;
using testing::write_text;

TEST(ReadCommandArgs, ClampsTheTimeLimitAndKeepsStringArguments) {
  struct Case {
    std::string arguments;
    uint64_t timeout_ms;
  } cases[] = {
      {R"({})", 30000},
      {R"({"timeout_ms":0})", 1000},
      {R"({"timeout_ms":5})", 1000},
      {R"({"timeout_ms":999})", 1000},
      {R"({"timeout_ms":1500})", 1500},
      {R"({"timeout_ms":300000})", 300000},
      {R"({"timeout_ms":1000000})", 300000},
      {R"({"timeout_ms":18446744073709551615})", 300000},
      {R"({"timeout_ms":-5})", 30000},
      {R"({"timeout_ms":2.5})", 30000},
      {R"({"timeout_ms":1e3})", 30000},
      {R"({"timeout_ms":"5000"})", 30000},
      {R"({"timeout_ms":null})", 30000},
      {R"([1,2])", 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_command_args(json::parse(c.arguments)).timeout_ms, c.timeout_ms) << c.arguments;
  }
  EXPECT_EQ(read_command_args(json::parse(R"({"args":["-l",5,"src",null,["x"],{"a":1},true]})")).args,
            (std::vector<std::string>{"-l", "src"}));
  EXPECT_TRUE(read_command_args(json::parse(R"({"args":"-l src"})")).args.empty());
  EXPECT_TRUE(read_command_args(json::parse(R"("args")")).args.empty());
}

TEST(BlockedList, RefusesStemsNotPrefixes) {
  for (const char* blocked : {"rm", "RM", "/bin/chmod", "rm.exe", "mkfs.ext4", "/usr/bin/rm/", "Rm.Exe", "rmdir",
                              "shutdown", "reboot", "halt", "diskutil", "fdisk", "format.com", "dd", "killall", "chown",
                              "./dd", "bin//rm"}) {
    EXPECT_TRUE(is_blocked_program(blocked)) << blocked;
  }
  for (const char* allowed : {"rmx", "rm-old", "chmodx", "sudo", "bash", ".rm", "x.rm", "rm/.", "rm/..", "/", "",
                              "mkfs_tool", "ls"}) {
    EXPECT_FALSE(is_blocked_program(allowed)) << allowed;
  }
  EXPECT_EQ(blocked_list_stem("/usr/bin/Mkfs.Ext4"), "mkfs");
  EXPECT_EQ(blocked_list_stem(".bashrc"), ".bashrc");
  // Former bug: a NUL byte in the name sent the lower-casing into endless recursion.
  EXPECT_EQ(blocked_list_stem(std::string("/bin/RM\0X.exe", 14)), std::string("rm\0x", 4));
  EXPECT_EQ(blocked_list_stem("\xFFRM"), "\xEF\xBF\xBDrm");
}

TEST(TruncateOutput, CutsAtACharacterBoundary) {
  std::string exact(kCommandStreamLimit, 'a');
  EXPECT_EQ(truncate_output(exact), exact);
  EXPECT_EQ(truncate_output(std::string(40000, 'a')), exact + "\n[output truncated]");
  std::string split = std::string(kCommandStreamLimit - 1, 'a') + "\xC3\xA9" + "bbb";
  EXPECT_EQ(truncate_output(split), std::string(kCommandStreamLimit - 1, 'a') + "\n[output truncated]");
}

// "gone" for a pid that no longer names a running process (reaped, or a zombie of someone else).
bool process_is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<pid_t>(std::stol(read_text(file)));
}

// Without the sandbox: what the runner itself does about process groups, pids and lookup. The
// sandbox's own behaviour is in sandbox_test.cpp.
class RunCommand : public ::testing::Test {
 protected:
  ToolResult run(const std::string& program, std::vector<std::string> args, uint64_t timeout_ms = 30000,
                 std::stop_token stop = {}) {
    return run_command(dir.path().string(), program, CommandArgs{std::move(args), timeout_ms}, isolation, stop);
  }
  testing::TempDir dir;
  CommandIsolation isolation{.sandboxed = false};
};

// The output format is the same in the sandbox and out of it.
class RunCommandEitherWay : public RunCommand, public ::testing::WithParamInterface<bool> {
 protected:
  RunCommandEitherWay() { isolation.sandboxed = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Isolation, RunCommandEitherWay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sandboxed" : "Unsandboxed"; });

TEST_P(RunCommandEitherWay, ReportsExitStatusAndSections) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"-c", "echo oops >&2; exit 2"}, "$ sh -c echo oops >&2; exit 2\n[exit 2]\n\n--- stderr ---\noops\n"},
      {{"-c", "echo out; echo err >&2"}, "$ sh -c echo out; echo err >&2\n[exit 0]\n\n--- stdout ---\nout\n\n--- stderr ---\nerr\n"},
      {{"-c", "exit 0"}, "$ sh -c exit 0\n[exit 0]\n\n(no output)"},
      {{"-c", "printf '  \\n\\n\\t'; printf '\\n' >&2"}, "$ sh -c printf '  \\n\\n\\t'; printf '\\n' >&2\n[exit 0]\n\n(no output)"},
      // In the sandbox, bwrap passes a signal's end on as a shell does: 128 + the signal's number.
      {{"-c", "kill -9 $$"}, GetParam() ? "$ sh -c kill -9 $$\n[exit 137]\n\n(no output)"
                                        : "$ sh -c kill -9 $$\n[exit killed by signal]\n\n(no output)"},
      {{"-c", "exit 255"}, "$ sh -c exit 255\n[exit 255]\n\n(no output)"},
      // No shell between the call and the program: the arguments arrive as they were given.
      {{"-c", "printf '%s|' \"$@\"", "_", "*", "$HOME", "a b", ""}, "$ sh -c printf '%s|' \"$@\" _ * $HOME a b \n[exit 0]\n\n--- stdout ---\n*|$HOME|a b||"},
      // Standard input is the null device: cat ends at once.
      {{"-c", "cat; echo done"}, "$ sh -c cat; echo done\n[exit 0]\n\n--- stdout ---\ndone\n"},
      // Runs in the project folder.
      {{"-c", "pwd -P"}, "$ sh -c pwd -P\n[exit 0]\n\n--- stdout ---\n" + fs::canonical(dir.path()).string() + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("sh", c.args), ToolResult::success(c.output));
  EXPECT_EQ(run("true", {}), ToolResult::success("$ true \n[exit 0]\n\n(no output)"));
}

TEST_P(RunCommandEitherWay, RefusalsAndLookupFailures) {
  EXPECT_EQ(run(" \t", {}), ToolResult::failure("program is empty"));
  EXPECT_EQ(run("RM", {"-rf", "/"}),
            ToolResult::failure("`RM` is on the blocked list and will not be run from here. If you need to remove a "
                                "file, tell the user which one and why."));
  EXPECT_EQ(run("no-such-program-xyz", {}), ToolResult::failure("`no-such-program-xyz` is not installed or not on PATH"));
  EXPECT_EQ(run(std::string("rm\0x", 4), {}), ToolResult::failure(std::string("`rm\0x` is not installed or not on PATH", 38)));
  EXPECT_EQ(run("sh", {std::string("a\0b", 3)}), ToolResult::failure("could not start `sh`: an argument contains a NUL byte"));
  EXPECT_EQ(run_command((dir / "gone").string(), "sh", CommandArgs{}, isolation),
            ToolResult::failure("could not start `sh`: No such file or directory"));
  EXPECT_EQ(run_command(dir.path().string() + std::string("\0/..", 4), "sh", CommandArgs{}, isolation),
            ToolResult::failure("could not start `sh`: No such file or directory"));
}

class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const fs::path& dir) : m_previous(fs::current_path()) { fs::current_path(dir); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  ~ScopedWorkingDir() { fs::current_path(m_previous); }

 private:
  fs::path m_previous;
};

// The application's own folder and the project both hold a program of each name; whichever copy
// runs says which folder it came from.
TEST_F(RunCommand, NamesWithAFolderAndRelativePathEntriesAreTakenInTheProject) {
  testing::TempDir app;
  auto make_program = [](const fs::path& path, const std::string& says) {
    write_text(path, "#!/bin/sh\necho " + says + "\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  for (const auto& [folder, says] : {std::pair{app.path(), "app"}, std::pair{dir.path(), "project"}}) {
    make_program(folder / "x", says);
    make_program(folder / "bin" / "tool", says);
    make_program(folder / "halvern_empty_entry_probe", says);
    make_program(folder / "rel" / "halvern_relative_entry_probe", says);
  }
  make_program(app / "only_in_app", "app");
  ScopedWorkingDir in_app(app.path());
  ScopedEnvironment environment;
  // An empty entry (between the two colons) means the current folder, as in a shell.
  environment.set("PATH", std::string(std::getenv("PATH")) + "::rel");

  struct Case {
    std::string program;
    std::string says;  // empty: not found
  } cases[] = {
      {"./x", "project"},
      {"bin/tool", "project"},
      {"./bin/../x", "project"},
      {"halvern_empty_entry_probe", "project"},
      {"halvern_relative_entry_probe", "project"},
      {"./only_in_app", ""},
      {"only_in_app", ""},
      {(app / "x").string(), "app"},  // an absolute path is taken as given
  };
  for (const auto& c : cases) {
    ToolResult expected = c.says.empty()
                              ? ToolResult::failure("`" + c.program + "` is not installed or not on PATH")
                              : ToolResult::success("$ " + c.program + " \n[exit 0]\n\n--- stdout ---\n" + c.says + "\n");
    EXPECT_EQ(run(c.program, {}), expected) << c.program;
  }
  // A relative project folder is taken from the application's folder, for the lookup as for the run.
  EXPECT_EQ(run_command("../" + app.path().filename().string(), "./x", CommandArgs{}, isolation),
            ToolResult::success("$ ./x \n[exit 0]\n\n--- stdout ---\napp\n"));
}

TEST_P(RunCommandEitherWay, OnlyAnAllowListOfTheEnvironmentReachesTheProgram) {
  ScopedEnvironment environment;
  struct Case {
    std::string name, value;
    bool arrives;
  } cases[] = {
      {"FOO_API_KEY", "sk-secret", false},
      {"HTTPS_PROXY", "http://proxy.invalid:3128", false},
      {"https_proxy", "http://proxy.invalid:3128", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", false},
      {"XDG_RUNTIME_DIR", "/nonexistent/runtime", false},
      {"LD_PRELOAD", "", false},
      {"PATHOLOGY", "1", false},
      // Names that look like secrets stay out even where the allow-list would take them.
      {"XDG_SESSION_TOKEN", "t0k", false},
      {"XDG_DB_PASSWORD", "pw", false},
      {"LC_SECRET", "s", false},
      {"LC_ALL", "C.UTF-8", true},
      {"LC_TIME", "C", true},
      {"XDG_CONFIG_HOME", "/nonexistent/config", true},
      {"LOGNAME", "halvern-test", true},
      {"TZ", "UTC", true},
      {"TMPDIR", "/tmp", true},
  };
  for (const auto& c : cases) environment.set(c.name, c.value);
  auto result = run("env", {});
  ASSERT_TRUE(result.ok) << result.output;
  std::map<std::string, std::string> arrived;
  std::string listing = result.output.substr(result.output.find("--- stdout ---\n") + 15);
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    if (size_t equals = line.find('='); equals != std::string::npos) arrived[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  for (const auto& c : cases) {
    if (c.arrives) {
      EXPECT_EQ(arrived[c.name], c.value) << c.name;
    } else {
      EXPECT_FALSE(arrived.contains(c.name)) << c.name;
    }
  }
  EXPECT_EQ(arrived["PATH"], std::getenv("PATH"));
  EXPECT_EQ(arrived["HOME"], std::getenv("HOME"));
  EXPECT_EQ(result.output.find("sk-secret"), std::string::npos);
}

TEST_F(RunCommand, TimeLimitKillsAndReapsTheChild) {
  auto result = run("sh", {"-c", "echo $$ > pid; echo partial; exec sleep 30"}, 1500);
  EXPECT_EQ(result, ToolResult::failure("`sh` did not finish within 1s and was stopped"));
  pid_t pid = read_pid(dir / "pid");
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor a zombie: it was reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(RunCommandEitherWay, EndlessFloodIsStoppedAtTheLimit) {
  EXPECT_EQ(run("yes", {"flood"}, 1000), ToolResult::failure("`yes` did not finish within 1s and was stopped"));
}

TEST_F(RunCommand, TimeLimitAlsoEndsHelpersInTheChildsGroup) {
  auto result = run("sh", {"-c", "sleep 30 & echo $! > helper; wait"}, 1000);
  EXPECT_FALSE(result.ok);
  pid_t helper = read_pid(dir / "helper");
  for (int i = 0; i < 100 && !process_is_gone(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_is_gone(helper));
}

// Helpers that a program leaves running in the background die as soon as the program exits,
// whether their parent is still there or not.
TEST_F(RunCommand, HelpersLeftInTheGroupDieWhenTheProgramExits) {
  for (std::string script : {"sleep 30 & echo $! > helper; echo started",
                             "(sleep 30 & echo $! > helper); echo started"}) {
    fs::remove(dir / "helper");
    EXPECT_EQ(run("sh", {"-c", script}), ToolResult::success("$ sh -c " + script + "\n[exit 0]\n\n--- stdout ---\nstarted\n"));
    pid_t helper = read_pid(dir / "helper");
    for (int i = 0; i < 100 && !process_is_gone(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_is_gone(helper)) << script;
    if (!process_is_gone(helper)) ::kill(helper, SIGKILL);
  }
}

// A helper that makes itself a session leader has left the group, but not the supervisor's reach:
// it dies with the program, and the call does not wait for the pipes it held.
TEST_F(RunCommand, AHelperInItsOwnSessionDiesWithTheProgramToo) {
  // The program exits only once the helper has left its group, so the escape does not race the kill.
  std::string script =
      "setsid sh -c 'echo $$ > helper; exec sleep 30' & while [ ! -s helper ]; do sleep 0.01; done; echo started";
  auto started = std::chrono::steady_clock::now();
  auto result = run("sh", {"-c", script}, 20000);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, ToolResult::success("$ sh -c " + script + "\n[exit 0]\n\n--- stdout ---\nstarted\n"));
  EXPECT_LT(took, std::chrono::seconds(15));
  pid_t helper = read_pid(dir / "helper");
  for (int i = 0; i < 100 && !process_is_gone(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_is_gone(helper));
  if (!process_is_gone(helper)) ::kill(helper, SIGKILL);

  // And at the time limit, a daemon that double-forked out of its session as well.
  fs::remove(dir / "helper");
  auto timed_out = run("sh", {"-c", "setsid sh -c '(sleep 30 & echo $! > helper)' ; exec sleep 30"}, 1000);
  EXPECT_EQ(timed_out, ToolResult::failure("`sh` did not finish within 1s and was stopped"));
  pid_t daemon = read_pid(dir / "helper");
  for (int i = 0; i < 100 && !process_is_gone(daemon); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_is_gone(daemon));
  if (!process_is_gone(daemon)) ::kill(daemon, SIGKILL);
}

TEST_P(RunCommandEitherWay, DrainsBothStreamsAtOnceAndCutsEach) {
  // 1 MiB on each stream, written at the same time: a runner reading one pipe to its end before
  // the other would deadlock here.
  auto result = run("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\000' a >&2 & head -c 1048576 /dev/zero | tr '\\000' b; wait"}, 60000);
  ASSERT_TRUE(result.ok) << result.output.substr(0, 200);
  std::string expected = "$ sh -c head -c 1048576 /dev/zero | tr '\\000' a >&2 & head -c 1048576 /dev/zero | tr '\\000' b; wait\n"
                         "[exit 0]\n\n--- stdout ---\n" +
                         std::string(kCommandStreamLimit, 'b') + "\n[output truncated]\n--- stderr ---\n" +
                         std::string(kCommandStreamLimit, 'a') + "\n[output truncated]";
  EXPECT_EQ(result.output, expected);
}

TEST_P(RunCommandEitherWay, DecodesAndCutsOutputOnCharacterBoundaries) {
  write_text(dir / "split.txt", std::string(kCommandStreamLimit - 1, 'a') + "\xC3\xA9" + std::string(8000, 'b'));
  EXPECT_EQ(run("cat", {"split.txt"}),
            ToolResult::success("$ cat split.txt\n[exit 0]\n\n--- stdout ---\n" + std::string(kCommandStreamLimit - 1, 'a') +
                                "\n[output truncated]"));
  write_text(dir / "bad.txt", "x\xFFy\n");
  EXPECT_EQ(run("cat", {"bad.txt"}), ToolResult::success("$ cat bad.txt\n[exit 0]\n\n--- stdout ---\nx\xEF\xBF\xBDy\n"));
}

TEST_F(RunCommand, StopsTheChildWhenTheApplicationCloses) {
  std::stop_source closing;
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closing.request_stop();
  });
  auto result = run("sh", {"-c", "echo $$ > pid; exec sleep 30"}, 300000, closing.get_token());
  EXPECT_EQ(result, ToolResult::failure("`sh` failed: stopped because the application is closing"));
  pid_t pid = read_pid(dir / "pid");
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace halvern
