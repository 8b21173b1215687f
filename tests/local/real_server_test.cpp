// local_start and the local provider's key against the real llama-server and
// its tiny model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "app/app_state.h"
#include "local/fake_runner.h"
#include "local/local_model.h"
#include "local/local_server.h"
#include "local/real_server.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealServer : public ::testing::Test {
protected:
  void SetUp() override {
    std::string missing = testing::real_server_missing();
    ASSERT_TRUE(missing.empty()) << missing;
    const char *path = std::getenv("PATH");
    m_old_path = path ? path : "";
    ::setenv("PATH", (home.home() / "nowhere").c_str(), 1);
    testing::install_real_server(home.data_dir() / "bin");
    fs::create_directories(weights().parent_path());
    ASSERT_FALSE(port_in_use(port)) << "something already listens on 127.0.0.1:" << port;
  }
  void TearDown() override {
    stop_local_server(state.local_server);
    ::setenv("PATH", m_old_path.c_str(), 1);
  }

  fs::path weights() const {
    return home.data_dir() / "models" / "tirro-code-1.7b-Q4_K_M.gguf";
  }

  std::vector<fs::path> key_files() const {
    std::vector<fs::path> out;
    for (const auto &entry : fs::directory_iterator(home.data_dir())) {
      if (entry.path().extension() == ".key")
        out.push_back(entry.path());
    }
    return out;
  }

  testing::TempHome home;
  AppState state;
  // A port of its own: the real server binds it like any other.
  const int port = testing::free_port();

private:
  std::string m_old_path;
};

// Former bug: the server's own error went to /dev/null and the start waited the
// whole minute.
TEST_F(RealServer, DamagedWeightsFailAtOnceWithTheServersOwnWords) {
  std::mt19937 random(7);
  std::string garbage(200'000, '\0');
  for (char &c : garbage)
    c = static_cast<char>(random());
  testing::write_text(weights(), garbage);

  auto began = std::chrono::steady_clock::now();
  auto started =
      local_start(state.local_server, port, ReadinessWait{}); // the command's own two-minute wait
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started.has_value());
  // Not a speed figure: only that the wait ended with the child rather than
  // after its 120 probes.
  EXPECT_LT(took, 30s);
  fs::path log = home.data_dir() / "logs" / "llama-server.log";
  EXPECT_NE(started.error().find("llama-server stopped before it was ready "
                                 "(exit status 1). The last lines of its log " +
                                 log.string() + ":\n"),
            std::string::npos)
      << started.error();
  EXPECT_NE(started.error().find("failed to load model"), std::string::npos)
      << started.error();
  EXPECT_NE(testing::read_text(log).find("failed to load model"),
            std::string::npos);
  EXPECT_FALSE(local_status(state.local_server)->running);
  EXPECT_TRUE(key_files().empty());
}

// Former bug: the server ran without a key, so any web page in the user's
// browser could drive it.
TEST_F(RealServer, OnlyRequestsWithTheKeyOfThisStartAreServed) {
  fs::create_symlink(testing::real_model(), weights());
  auto started = local_start(state.local_server, port, ReadinessWait{240, 50ms, 3000ms});
  ASSERT_TRUE(started.has_value()) << started.error();
  std::string key = local_server_key(state.local_server);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(
      key_files().empty()); // read by the server while starting, then removed

  pid_t pid;
  {
    std::lock_guard lock(state.local_server.mutex);
    pid = state.local_server.handle->child().pid();
  }
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(arguments.find("--api-key-file"), std::string::npos);
  EXPECT_EQ(arguments.find(key), std::string::npos);

  {
    // Closed before the stop: connections the server closes first would linger
    // and hold the port.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(60, 0);
    std::string body =
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})";
    struct Case {
      const char *name;
      httplib::Headers headers;
      int status;
    } cases[] = {
        {"no key", {}, 401},
        {"another key",
         {{"Authorization", "Bearer " + std::string(64, '0')}},
         401},
        {"a page's origin, no key", {{"Origin", "https://example.com"}}, 401},
        {"the key", {{"Authorization", "Bearer " + key}}, 200},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto response = client.Post("/v1/chat/completions", c.headers, body,
                                  "application/json");
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status) << response->body;
    }
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }

  stop_local_server(state.local_server);
  EXPECT_EQ(local_server_key(state.local_server), "");
  EXPECT_FALSE(port_in_use(port));
}

} // namespace
} // namespace halvern
