#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_output.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

bool is_reaped(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Not running: gone, or a zombie waiting for a parent that is not us.
bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitStatus) {
  auto child = ChildProcess::spawn(shell("echo out; echo err >&2; exit 7"));
  ASSERT_TRUE(child) << child.error();
  auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(30), {}, 1 << 20);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, WaitEnd::exited);
  EXPECT_EQ(run->out.bytes, "out\n");
  EXPECT_EQ(run->err.bytes, "err\n");
  ASSERT_TRUE(run->status);
  EXPECT_TRUE(run->status->exited());
  EXPECT_EQ(run->status->code(), 7);
  EXPECT_TRUE(child->reaped());
}

TEST(ChildProcess, KeepsOnlyTheFirstBytesOfAFlood) {
  auto child = ChildProcess::spawn(shell("head -c 5000000 /dev/zero"));
  ASSERT_TRUE(child);
  auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(60), {}, 1000);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.bytes, std::string(1000, '\0'));
  EXPECT_TRUE(run->out.cut);
  EXPECT_FALSE(run->err.cut);
}

TEST(ChildProcess, ReportsSignals) {
  auto child = ChildProcess::spawn(shell("kill -TERM $$"));
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited());
  EXPECT_EQ(status->signal(), SIGTERM);
  // A second wait answers the kept status.
  EXPECT_EQ(child->wait()->signal(), SIGTERM);
}

TEST(ChildProcess, SpawnFailuresAreTheSystemsText) {
  testing::TempDir dir;
  SpawnOptions missing_dir = shell("true");
  missing_dir.working_dir = dir / "gone";
  auto failed = ChildProcess::spawn(missing_dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");

  testing::write_text(dir / "not_executable", "#!/bin/sh\n");
  SpawnOptions not_executable;
  not_executable.program = dir / "not_executable";
  auto refused = ChildProcess::spawn(not_executable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied");
}

TEST(ChildProcess, DestructorKillsAndReapsUnlessDisarmed) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
  }
  EXPECT_TRUE(is_reaped(pid));

  pid_t kept;
  {
    SpawnOptions options = shell("exec sleep 30");
    options.output = ChildOutput::null;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->stdout_pipe().valid());
    kept = child->pid();
    child->disarm();
  }
  EXPECT_FALSE(is_reaped(kept));
  ::kill(kept, SIGKILL);
  int status;
  EXPECT_EQ(::waitpid(kept, &status, 0), kept);
}

TEST(ChildProcess, MoveAssignmentLetsGoOfTheFormerChild) {
  auto first = ChildProcess::spawn(shell("exec sleep 30"));
  auto second = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(first && second);
  pid_t first_pid = first->pid();
  *first = std::move(*second);
  EXPECT_TRUE(is_reaped(first_pid));
  EXPECT_EQ(first->wait()->code(), 3);
}

TEST(ChildProcess, KillingAChildWithItsOwnGroupEndsItsHelpers) {
  testing::TempDir dir;
  auto child = ChildProcess::spawn(shell("sleep 30 & echo $! > " + (dir / "helper").string() + "; wait"));
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  for (int i = 0; i < 500 && !fs::exists(dir / "helper"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t helper = std::stoi(testing::read_text(dir / "helper"));
  auto run = collect_child_output(*child, Clock::now() + std::chrono::milliseconds(300), {}, 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, WaitEnd::timed_out);
  EXPECT_TRUE(is_reaped(child->pid()));
  for (int i = 0; i < 100 && !is_dead(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(is_dead(helper));
}

TEST(ChildProcess, StopRequestEndsTheWaitAtOnce) {
  auto child = ChildProcess::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child);
  std::stop_source stop;
  stop.request_stop();
  auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(30), stop.get_token(), 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, WaitEnd::stopped);
  EXPECT_TRUE(is_reaped(child->pid()));
}

// A helper process starts a child that must die with it, then ends without cleaning up; the
// kernel's parent-death signal ends the child.
TEST(ChildProcess, ChildrenMarkedSoDieWithTheApplication) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(report[0]);
    SpawnOptions options = shell("exec sleep 30");
    options.output = ChildOutput::null;
    options.parent_death = ParentDeath::kill_child;
    auto child = ChildProcess::spawn(options);
    pid_t pid = child ? child->pid() : -1;
    if (child) child->disarm();
    ssize_t ignored = ::write(report[1], &pid, sizeof pid);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  int status;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  for (int i = 0; i < 500 && !is_dead(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(is_dead(grandchild));
}

TEST(ChildProcess, ChildrenMarkedSoStillRunWhileTheApplicationLives) {
  SpawnOptions options = shell("echo alive");
  options.parent_death = ParentDeath::kill_child;
  options.group = ChildGroup::inherit;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(30), {}, 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.bytes, "alive\n");
  EXPECT_EQ(run->status->code(), 0);

  SpawnOptions missing = shell("true");
  missing.parent_death = ParentDeath::kill_child;
  missing.working_dir = "/nonexistent/folder";
  auto failed = ChildProcess::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

// After the tests that fork: a process forked once the spawner thread exists has no such thread.
TEST(ChildProcess, AGivenEnvironmentIsTheChildsWholeEnvironment) {
  ::setenv("HALVERN_PROCESS_TEST", "inherited", 1);
  SpawnOptions given;
  given.program = "/usr/bin/env";
  given.environment = std::vector<std::string>{"ONLY=this", "EMPTY="};
  SpawnOptions inherited = given;
  inherited.environment.reset();
  for (auto parent_death : {ParentDeath::ignore, ParentDeath::kill_child}) {
    given.parent_death = inherited.parent_death = parent_death;
    auto child = ChildProcess::spawn(given);
    ASSERT_TRUE(child) << child.error();
    auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(30), {}, 1 << 20);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out.bytes, "ONLY=this\nEMPTY=\n");

    auto same = ChildProcess::spawn(inherited);
    ASSERT_TRUE(same) << same.error();
    auto all = collect_child_output(*same, Clock::now() + std::chrono::seconds(30), {}, 1 << 20);
    ASSERT_TRUE(all);
    EXPECT_NE(("\n" + all->out.bytes).find("\nHALVERN_PROCESS_TEST=inherited\n"), std::string::npos);
  }
  ::unsetenv("HALVERN_PROCESS_TEST");

  given.environment = std::vector<std::string>{std::string("A=b\0c", 5)};
  auto refused = ChildProcess::spawn(given);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "an environment variable contains a NUL byte");
}

}  // namespace
}  // namespace halvern
