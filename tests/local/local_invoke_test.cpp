// The real binary with the stand-in llama-server: the server never outlives the application,
// whether the application ends normally or is killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "local/fake_runner.h"
#include "support/run_binary.h"

// The parent's environment, copied into the spawned application's environment below.
extern char** environ;

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_gone;

// HOME and XDG_DATA_HOME place the application's data folder inside the runner's temporary home,
// and FAKE_LLAMA_CONFIG tells the runner there where its settings file is.
std::map<std::string, std::string> app_environment(const testing::FakeRunner& runner) {
  return {{"HOME", runner.home().home().string()},
          {"XDG_DATA_HOME", (runner.home().home() / "data").string()},
          {"FAKE_LLAMA_CONFIG", runner.config_path().string()}};
}

// Every output line must be one JSON value; json::parse throws on anything else, which fails the
// test.
std::vector<json> output_lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

TEST(LocalInvoke, StatusStartChatStopAsAUserWould) {
  testing::FakeRunner runner;
  runner.configure({{"health_delay_ms", 300}, {"turns", json::array({{{"text", "Hi there"}}})}});
  json chat = {{"streamId", "s1"},
               {"request",
                {{"provider", "local"},
                 {"model", "tirro-code-1.7b"},
                 {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})},
                 {"system", nullptr},
                 {"temperature", 0.7},
                 {"max_tokens", 64},
                 {"thinking", false},
                 {"tools", json::array()},
                 {"base_url", "http://127.0.0.1:8973/v1"}}}};
  // Status, start, a chat, stop and status again, each on its own line in the order a user would
  // use them.
  std::string input = "{\"command\":\"local_status\"}\n{\"command\":\"local_start\"}\n" +
                      dump_compact(json{{"command", "stream_chat"}, {"args", chat}}) +
                      "\n{\"command\":\"local_stop\"}\n{\"command\":\"local_status\"}\n";
  auto run = testing::run_process({HALVERN_BINARY, "invoke", "--batch"}, input, app_environment(runner));
  EXPECT_EQ(run.exit_status, 0) << run.err << run.out;

  std::string runner_path = runner.runner().string();
  // model_bytes is 15 because the runner's weights file holds "GGUF, but small", which is 15
  // characters. The path and hint depend on the temporary home, so they are filled in afterwards.
  ordered_json status = ordered_json::parse(
      R"({"model_present":false,"model_path":null,"model_bytes":15,"runner_present":true,"runner_path":null,)"
      R"("running":false,"base_url":"http://127.0.0.1:8973/v1","model_url":"https://huggingface.co/HalvernAi/)"
      R"(tirro-code-1.7b-GGUF/resolve/main/tirro-code-1.7b-Q4_K_M.gguf","runner_hint":""})");
  status["runner_path"] = runner_path;
  status["runner_hint"] = "Halvern looks for llama-server in " + (runner.home().data_dir() / "bin").string() +
                          " first, then on PATH, then in /usr/local/bin, ~/.local/bin and ~/.cargo/bin. llama.cpp's "
                          "release archive or a distribution package provides it.";

  auto lines = output_lines(run.out);
  ASSERT_GE(lines.size(), 6u) << run.out;
  // Compared as compact text so that key order counts as well as the values.
  EXPECT_EQ(dump_compact(lines[0]), dump_compact(json{{"command", "local_status"}, {"result", status}}));
  EXPECT_EQ(lines[1], json({{"command", "local_start"}, {"result", "http://127.0.0.1:8973/v1"}}));
  std::string answer;
  bool done = false;
  size_t at = 2;
  // The chat's events follow the two command results; the loop stops at the first line without an
  // "event" key.
  for (; at < lines.size() && lines[at].contains("event"); ++at) {
    const json& payload = lines[at]["payload"];
    EXPECT_EQ(lines[at]["event"], "chat:event");
    if (payload["type"] == "delta") answer += payload["text"].get<std::string>();
    if (payload["type"] == "done") done = true;
  }
  EXPECT_EQ(answer, "Hi there");
  EXPECT_TRUE(done);
  // Exactly the stream_chat result, the stop result and the final status must remain.
  ASSERT_EQ(lines.size(), at + 3) << run.out;
  EXPECT_EQ(lines[at], json({{"command", "stream_chat"}, {"result", nullptr}}));
  EXPECT_EQ(lines[at + 1], json({{"command", "local_stop"}, {"result", nullptr}}));
  EXPECT_EQ(lines[at + 2]["result"]["running"], false);

  ASSERT_EQ(runner.launches().size(), 1u);
  // The server started exactly once and was ended by local_stop.
  EXPECT_TRUE(process_gone(runner.launches()[0]["pid"].get<pid_t>()));
}

// Closing the window and ending the invoke mode run the same shutdown.
TEST(LocalInvoke, EndingTheApplicationStopsTheServer) {
  testing::FakeRunner runner;
  // The input ends after the start, so the application reaches end of input and runs its shutdown.
  auto run = testing::run_process({HALVERN_BINARY, "invoke", "--batch"}, "{\"command\":\"local_start\"}\n",
                                  app_environment(runner));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"command\":\"local_start\",\"result\":\"http://127.0.0.1:8973/v1\"}\n");
  ASSERT_EQ(runner.launches().size(), 1u);
  // The application reaped it before exiting.
  pid_t pid = runner.launches()[0]["pid"].get<pid_t>();
  EXPECT_TRUE(process_gone(pid));
  // kill(pid, 0) also succeeds on an unreaped zombie, so -1 shows the process was reaped as well
  // as ended.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// The application starts with its input held open, so it stays alive after the start.
class HeldApplication {
 public:
  // The application's stdin and stdout are pipes. O_CLOEXEC keeps the test's own pipe ends out of
  // the child, while dup2 onto fds 0 and 1 keeps the child's copies open. Keys in `extra` replace
  // inherited entries of the same name.
  explicit HeldApplication(const std::map<std::string, std::string>& extra) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = HALVERN_BINARY, invoke = "invoke", batch = "--batch";
    char* argv[] = {program.data(), invoke.data(), batch.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // posix_spawn uses argv[0] as a path and does not search PATH.
    int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open in the test, so the application never sees end of input and keeps
    // running.
    m_input = in[1];
    m_output = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  // Kills and reaps an application that kill_hard has not already ended.
  ~HeldApplication() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_input);
    ::close(m_output);
  }

  void send(const std::string& line) { (void)!::write(m_input, line.data(), line.size()); }

  // The next output line, or "" when none came in time.
  std::string read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads until a whole line is buffered. A poll timeout or interruption loops back to the
    // deadline check, and end of file or a read error gives "".
    while (m_buffer.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{m_output, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(m_output, chunk, sizeof chunk);
      if (got <= 0) return "";
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
    size_t end = m_buffer.find('\n');
    std::string line = m_buffer.substr(0, end);
    // Whatever followed the newline stays buffered for the next call.
    m_buffer.erase(0, end + 1);
    return line;
  }

  // SIGKILL gives the application no chance to run its shutdown. waitpid reaps it, and m_pid = -1
  // stops the destructor from killing it again.
  void kill_hard() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1, m_output = -1;
  std::string m_buffer;
};

TEST(LocalInvoke, AKilledApplicationTakesTheServerWithIt) {
  testing::FakeRunner runner;
  HeldApplication app(app_environment(runner));
  app.send("{\"command\":\"local_start\"}\n");
  EXPECT_EQ(app.read_line(30s), "{\"command\":\"local_start\",\"result\":\"http://127.0.0.1:8973/v1\"}");
  ASSERT_EQ(runner.launches().size(), 1u);
  pid_t server = runner.launches()[0]["pid"].get<pid_t>();
  EXPECT_FALSE(process_gone(server));

  app.kill_hard();
  // The server must end on its own after the application dies; eventually polls for up to 10 s.
  bool gone = eventually([&] { return process_gone(server); }, 10s);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(server, SIGKILL);  // so later tests find the port free
}

}  // namespace
}  // namespace halvern
