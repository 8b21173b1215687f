#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "local/fake_runner.h"
#include "local/local_model.h"
#include "local/local_server.h"
#include "support/fake_http_server.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BodyStep;
using testing::eventually;
using testing::Gate;
using testing::process_gone;
using testing::ScriptedResponse;

// The probe decides on the status of the response head alone.
TEST(HealthProbe, ReadyOnlyOnASuccessStatusWithinTheLimit) {
  testing::FakeHttpServer server;
  auto held = std::make_shared<Gate>();
  server.route("/ok", ScriptedResponse::fixed(200, "application/json", "{\"status\":\"ok\"}"));
  server.route("/no-content", ScriptedResponse::fixed(204, "text/plain", ""));
  server.route("/loading", ScriptedResponse::fixed(503, "application/json", "{\"error\":\"Loading model\"}"));
  server.route("/moved", ScriptedResponse::fixed(301, "text/plain", ""));
  server.route("/ok-then-silence", ScriptedResponse::sse({"{"}).then(BodyStep::wait_for(held)));
  testing::UnansweredListener silent;
  struct Case {
    std::string url;
    bool ready;
  } cases[] = {
      {server.base_url() + "/ok", true},
      {server.base_url() + "/no-content", true},
      {server.base_url() + "/ok-then-silence", true},
      {server.base_url() + "/loading", false},
      {server.base_url() + "/moved", false},
      {server.base_url() + "/nothing-here", false},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/health", false},
      {silent.base_url() + "/health", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probe_health(c.url, 500ms), c.ready);
  }
  held->open();
}

// Waits short enough for tests: the same steps as the command's two minutes, in a few seconds.
const ReadinessWait kQuickWait{40, 50ms, 1000ms};

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    m_old_path = path ? path : "";
    fs::create_directories(runner.home().home() / "empty");
    ::setenv("PATH", (runner.home().home() / "empty").c_str(), 1);
    ::setenv("FAKE_LLAMA_CONFIG", runner.config_path().c_str(), 1);
    ASSERT_FALSE(server_is_ready(port)) << "something already serves on 127.0.0.1:" << port;
  }
  void TearDown() override {
    stop_local_server(state.local_server);
    ::unsetenv("FAKE_LLAMA_CONFIG");
    ::setenv("PATH", m_old_path.c_str(), 1);
  }

  bool running() {
    std::lock_guard lock(state.local_server.mutex);
    return state.local_server.handle != nullptr;
  }

  pid_t launched_pid(size_t index) {
    EXPECT_TRUE(eventually([&] { return runner.launches().size() > index; }));
    auto launches = runner.launches();
    return launches.size() > index ? launches[index]["pid"].get<pid_t>() : -1;
  }

  static bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  testing::FakeRunner runner;
  AppState state;
  // A port of its own, so that these tests need not wait for any other test that serves.
  const int port = testing::free_port();

 private:
  std::string m_old_path;
};

TEST_F(LocalServer, StartsWithTheExactCommandLineWaitsForReadinessAndStops) {
  runner.configure({{"health_delay_ms", 400}});
  auto started = local_start(state.local_server, port, kQuickWait);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, local_base_url(port));
  // It returned only once the health probe answered, which the stand-in delays.
  EXPECT_TRUE(server_is_ready(port));
  ASSERT_EQ(runner.launches().size(), 1u);
  json launch = runner.launches()[0];
  std::string key_file = launch["argv"].back().get<std::string>();
  EXPECT_EQ(launch["argv"],
            json({"--model", runner.weights().string(), "--port", std::to_string(port), "--host", "127.0.0.1", "--n-predict", "-1",
                  "--ctx-size", "8192", "--api-key-file", key_file}));
  // The key reached the server through a file only the user can read, gone once the server is up.
  EXPECT_EQ(fs::path(key_file).parent_path(), runner.home().data_dir());
  EXPECT_EQ(launch["key_file_mode"], 0600);
  EXPECT_EQ(launch["key"], local_server_key(state.local_server));
  EXPECT_EQ(local_server_key(state.local_server).size(), 64u);
  EXPECT_FALSE(fs::exists(key_file));
  pid_t pid = launched_pid(0);
  EXPECT_TRUE(running());
  EXPECT_TRUE(local_status(state.local_server)->running);

  // Started again while it runs: nothing new is launched.
  EXPECT_EQ(local_start(state.local_server, port, kQuickWait), local_base_url(port));
  EXPECT_EQ(runner.launches().size(), 1u);

  std::string first_key = local_server_key(state.local_server);
  stop_local_server(state.local_server);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(running());
  EXPECT_FALSE(server_is_ready(port));
  EXPECT_EQ(local_server_key(state.local_server), "");
  // Each start makes a key of its own.
  ASSERT_TRUE(local_start(state.local_server, port, kQuickWait).has_value());
  EXPECT_NE(local_server_key(state.local_server), first_key);
  stop_local_server(state.local_server);
  // A stop with nothing to stop changes nothing.
  stop_local_server(state.local_server);
  EXPECT_FALSE(running());
}

TEST_F(LocalServer, RefusesBeforeLaunchingWhenSomethingIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"no weights", [this] { fs::remove(runner.weights()); }, "the model has not been downloaded yet"},
      {"a folder at the weights path",
       [this] {
         fs::remove(runner.weights());
         fs::create_directories(runner.weights());
       },
       "the model has not been downloaded yet"},
      {"no program", [this] { fs::remove(runner.runner()); },
       "llama-server was not found. Halvern looks for llama-server in " + (runner.home().data_dir() / "bin").string() +
           " first, then on PATH, then in /usr/local/bin, ~/.local/bin and ~/.cargo/bin. llama.cpp's release archive "
           "or a distribution package provides it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto started = local_start(state.local_server, port, kQuickWait);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_TRUE(runner.launches().empty());
    EXPECT_FALSE(running());
  }
}

TEST_F(LocalServer, ANonExecutableProgramCannotBeStarted) {
  fs::remove(runner.runner());
  fs::copy_file(FAKE_LLAMA_SERVER, runner.runner());
  fs::permissions(runner.runner(), fs::perms::owner_read | fs::perms::owner_write);
  auto started = local_start(state.local_server, port, kQuickWait);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "could not start llama-server: Permission denied");
  EXPECT_FALSE(running());
}

TEST_F(LocalServer, WeightsBelowTheThresholdStillLaunch) {
  // The size rule is for the status display only.
  auto started = local_start(state.local_server, port, kQuickWait);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(local_status(state.local_server)->model_present);
  EXPECT_TRUE(running());
}

TEST_F(LocalServer, NeverReadyIsStoppedAndReported) {
  runner.configure({{"health_delay_ms", 3'600'000}});
  auto started = local_start(state.local_server, port, ReadinessWait{5, 20ms, 500ms});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "llama-server started but never became ready — the weights may be corrupt");
  EXPECT_TRUE(reaped(launched_pid(0)));
  EXPECT_FALSE(running());
}

// A child that ends during the wait ends the wait, however many probes are left.
TEST_F(LocalServer, AChildThatDiesWhileLoadingEndsTheWaitWithItsStatus) {
  runner.configure({{"health_delay_ms", 3'600'000}, {"exit_after_ms", 50}});
  auto started = local_start(state.local_server, port, ReadinessWait{1000, 500ms, 500ms});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().rfind("llama-server stopped before it was ready (exit status 3). The last lines of its log " +
                                      (runner.home().data_dir() / "logs" / "llama-server.log").string() + ":\n",
                                  0),
            0u)
      << started.error();
  EXPECT_TRUE(reaped(launched_pid(0)));
  EXPECT_FALSE(running());
}

TEST_F(LocalServer, AServerThatDiedStaysHeldUntilStopped) {
  runner.configure({{"exit_after_ms", 700}});
  ASSERT_TRUE(local_start(state.local_server, port, kQuickWait).has_value());
  pid_t pid = launched_pid(0);
  ASSERT_TRUE(eventually([&] { return !server_is_ready(port); }));
  // Dead, yet held: reported as running, and Start does not launch another.
  EXPECT_TRUE(local_status(state.local_server)->running);
  EXPECT_EQ(local_start(state.local_server, port, kQuickWait), local_base_url(port));
  EXPECT_EQ(runner.launches().size(), 1u);
  stop_local_server(state.local_server);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(local_status(state.local_server)->running);
  // After the stop, a start launches afresh.
  runner.configure(json::object());
  ASSERT_TRUE(local_start(state.local_server, port, kQuickWait).has_value());
  EXPECT_EQ(runner.launches().size(), 2u);
}

TEST_F(LocalServer, AnotherProgramOnThePortIsRefusedAndLeftAlone) {
  SpawnOptions options;
  options.program = FAKE_LLAMA_SERVER;
  options.args = {"--port", std::to_string(port), "--host", "127.0.0.1"};
  options.output = ChildOutput::null;
  options.parent_death = ParentDeath::kill_child;
  auto other = ChildProcess::spawn(options);
  ASSERT_TRUE(other.has_value()) << other.error();
  ASSERT_TRUE(eventually([&] { return server_is_ready(port); }));

  // It answers the health probe but is not ours and does not know our key: refused, nothing launched.
  EXPECT_EQ(local_start(state.local_server, port, kQuickWait),
            fail("port " + std::to_string(port) + " on 127.0.0.1 is already in use by another program — stop that program, then start the "
                 "local model again"));
  EXPECT_EQ(runner.launches().size(), 1u);  // only the other program's own start
  EXPECT_FALSE(local_status(state.local_server)->running);
  stop_local_server(state.local_server);
  EXPECT_TRUE(server_is_ready(port));
  EXPECT_FALSE(process_gone(other->pid()));
}

TEST_F(LocalServer, ASecondStartDuringTheWaitAnswersAtOnce) {
  runner.configure({{"health_delay_ms", 1'500}});
  auto first = std::async(std::launch::async, [&] { return local_start(state.local_server, port, kQuickWait); });
  ASSERT_TRUE(eventually([&] { return running(); }));
  EXPECT_EQ(local_start(state.local_server, port, kQuickWait), local_base_url(port));
  EXPECT_FALSE(server_is_ready(port));  // the answer came before the server was ready
  EXPECT_EQ(first.get(), local_base_url(port));
  EXPECT_EQ(runner.launches().size(), 1u);
}

// Former bug: a start that gave up after a Stop killed the child of a newer start.
TEST_F(LocalServer, AStartThatGivesUpStopsOnlyItsOwnChild) {
  runner.configure({{"health_delay_ms", 3'600'000}});
  auto first = std::async(std::launch::async, [&] { return local_start(state.local_server, port, ReadinessWait{20, 50ms, 500ms}); });
  ASSERT_TRUE(eventually([&] { return running(); }));
  pid_t first_pid = launched_pid(0);
  stop_local_server(state.local_server);
  EXPECT_TRUE(reaped(first_pid));

  std::stop_source closing;
  auto second = std::async(std::launch::async, [&] { return local_start(state.local_server, port, kQuickWait, closing.get_token()); });
  pid_t second_pid = launched_pid(1);
  auto gave_up = first.get();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error(), "llama-server was stopped before it was ready");
  EXPECT_TRUE(running());
  EXPECT_FALSE(process_gone(second_pid));

  // Closing the application ends the second wait at once; the shutdown then stops the child.
  closing.request_stop();
  auto second_result = second.get();
  ASSERT_FALSE(second_result.has_value());
  EXPECT_EQ(second_result.error(), "the application is closing");
  EXPECT_TRUE(running());
  stop_local_server(state.local_server);
  EXPECT_TRUE(reaped(second_pid));
}

// What closing the window does: a start still waiting ends, and the child is gone before it returns.
TEST_F(LocalServer, ShutdownStopsTheServerAndAWaitingStart) {
  runner.configure({{"health_delay_ms", 3'600'000}});
  std::promise<Result<std::string>> outcome;
  state.tasks.spawn([&](std::stop_token stop) { outcome.set_value(local_start(state.local_server, port, ReadinessWait{}, stop)); });
  pid_t pid = launched_pid(0);
  ASSERT_TRUE(eventually([&] { return running(); }));
  shutdown_app_state(state);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(running());
  EXPECT_EQ(outcome.get_future().get(), fail("the application is closing"));
}

}  // namespace
}  // namespace halvern
