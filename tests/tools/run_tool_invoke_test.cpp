// The tool commands through the real binary, as the page reaches them.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "core/json.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "tools/catalogue.h"

namespace halvern {
namespace {

using testing::run_invoke;
using testing::write_text;

// Runs the real binary through run_invoke. HOME and XDG_DATA_HOME point into a temporary home, so
// settings saved by one invocation are read by the next.
class RunToolInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}};
    write_text(project / "src" / "main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
  }
  // Saves the settings through the binary's own set_settings command, wrapped under a "settings"
  // key. A failed ASSERT here returns only from this helper, not from the test.
  void choose_project() {
    json settings = {{"provider", "local"}, {"model", "m"},      {"project_root", project.path().string()},
                     {"temperature", 0.7},  {"max_tokens", 64}, {"thinking", false},
                     {"auto_approve", json::array()}};
    auto saved = run_invoke("set_settings", dump_compact(json{{"settings", settings}}), env);
    ASSERT_EQ(saved.exit_status, 0) << saved.err;
  }
  testing::TempDir home, project;
  std::map<std::string, std::string> env;
};

TEST_F(RunToolInvoke, ToolSpecsPrintsTheCatalogue) {
  auto run = run_invoke("tool_specs", "{}", env);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // A command prints its result as compact JSON followed by one newline.
  EXPECT_EQ(run.out, dump_compact(tool_specs_json()) + "\n");
}

TEST_F(RunToolInvoke, RunsToolsInTheChosenFolder) {
  // Before a folder is chosen, the tool failure is carried inside the JSON as ok:false.
  auto before = run_invoke("run_tool", R"j({"name":"read_file","arguments":{"path":"src/main.rs"}})j", env);
  EXPECT_EQ(before.out, "{\"ok\":false,\"output\":\"No project folder is set. Ask the user to choose one in Settings.\"}\n");
  choose_project();
  // The search line trims the leading spaces of the source line. A program's nonzero exit is still
  // a successful tool call, reported as "[exit 3]". An unknown tool name is a failed result, not a
  // failed command.
  struct Case {
    std::string args, out;
  } cases[] = {
      {R"j({"name":"read_file","arguments":{"path":"src/main.rs"}})j",
       R"j({"ok":true,"output":"fn main() {\n    println!(\"hi\");\n}\n"})j"},
      {R"j({"name":"search_project","arguments":{"pattern":"println"}})j", R"j({"ok":true,"output":"src/main.rs:2: println!(\"hi\");"})j"},
      {R"j({"name":"write_file","arguments":{"path":"notes/a.txt","content":"x\n"}})j",
       R"j({"ok":true,"output":"wrote notes/a.txt (2 bytes, 1 lines)"})j"},
      {R"j({"name":"read_file","arguments":{"path":"../escape"}})j",
       R"j({"ok":false,"output":"path escapes the project folder: ../escape"})j"},
      {R"j({"name":"run_command","arguments":{"program":"sh","args":["-c","exit 3"]}})j",
       R"j({"ok":true,"output":"$ sh -c exit 3\n[exit 3]\n\n(no output)"})j"},
      {R"j({"name":"nope","arguments":{}})j", R"j({"ok":false,"output":"unknown tool: nope"})j"},
  };
  for (const auto& c : cases) {
    auto run = run_invoke("run_tool", c.args, env);
    // Every case exits with 0: tool failures do not make the command fail.
    EXPECT_EQ(run.exit_status, 0) << c.args << run.err;
    EXPECT_EQ(run.out, c.out + "\n") << c.args;
  }
  EXPECT_EQ(testing::read_text(project / "notes" / "a.txt"), "x\n");
}

// The application runs from a folder that holds its own copy of the program the call names; the
// project's copy runs, and the application's secrets stay behind.
TEST_F(RunToolInvoke, CommandsRunTheProjectsProgramWithoutTheApplicationsSecrets) {
  choose_project();
  testing::TempDir app;
  // Both folders get an executable ./x that prints which folder it is in.
  for (const auto& [folder, says] : {std::pair{app.path(), "app"}, std::pair{project.path(), "project"}}) {
    write_text(folder / "x", std::string("#!/bin/sh\necho ") + says + "\n");
    std::filesystem::permissions(folder / "x", std::filesystem::perms::owner_all);
  }
  env["FOO_API_KEY"] = "sk-not-for-commands";
  env["HTTPS_PROXY"] = "http://proxy.invalid:3128";
  env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  // The working directory moves to the app folder only for the two runs and is restored before any
  // check. A relative ./x would therefore find the app's copy unless the command runs in the
  // project.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(app.path());
  auto ran = run_invoke("run_tool", R"j({"name":"run_command","arguments":{"program":"./x"}})j", env);
  auto listed = run_invoke("run_tool", R"j({"name":"run_command","arguments":{"program":"env"}})j", env);
  std::filesystem::current_path(previous);

  EXPECT_EQ(ran.out, R"j({"ok":true,"output":"$ ./x \n[exit 0]\n\n--- stdout ---\nproject\n"})j" "\n") << ran.err;
  EXPECT_EQ(listed.out.find("FOO_API_KEY"), std::string::npos);
  EXPECT_EQ(listed.out.find("HTTPS_PROXY"), std::string::npos);
  // The listing arrives JSON-escaped, so "\\n" marks line starts. This matches XDG_CONFIG_HOME as
  // a whole line, showing it is passed on while the key and proxy variables are not.
  EXPECT_NE(listed.out.find("\\nXDG_CONFIG_HOME=" + (home.path() / "config").string() + "\\n"), std::string::npos)
      << listed.out;
}

// Only run_tool's own arguments are checked here. A missing name or arguments key, a name that is
// not a string, or a network that is not a boolean makes the command exit with 1 and write the
// given message to stderr.
TEST_F(RunToolInvoke, OnlyItsOwnArgumentsCanMakeTheCommandFail) {
  struct Case {
    std::string args, err;
  } cases[] = {
      {R"j({"arguments":{}})j", "invalid args `name` for command `run_tool`: command run_tool missing required key name\n"},
      {R"j({"name":"read_file"})j",
       "invalid args `arguments` for command `run_tool`: command run_tool missing required key arguments\n"},
      {R"j({"name":5,"arguments":{}})j", "invalid args `name` for command `run_tool`: invalid type: integer `5`, expected a string\n"},
      {R"j({"name":"run_command","arguments":{},"network":"yes"})j",
       "invalid args `network` for command `run_tool`: invalid type: a string, expected a boolean\n"},
  };
  for (const auto& c : cases) {
    auto run = run_invoke("run_tool", c.args, env);
    EXPECT_EQ(run.exit_status, 1) << c.args;
    EXPECT_EQ(run.err, c.err);
  }
  // Any JSON value is accepted as the arguments.
  auto run = run_invoke("run_tool", R"j({"name":"list_dir","arguments":null})j", env);
  // A null arguments value passes the command's own checks; only the exit status is checked here.
  EXPECT_EQ(run.exit_status, 0);
}

// The card's view of the box follows the settings and the network choice; the network is the
// caller's choice, never the model's: an argument of that name changes nothing.
TEST_F(RunToolInvoke, SandboxStatusAndTheNetworkChoice) {
  // sandbox_status takes the network choice as its own argument and reports the box for that
  // choice.
  choose_project();
  struct Case {
    std::string args, out;
  } cases[] = {
      {"{}", R"j({"sandboxed":true,"text":"Sandboxed: no network, writes only in the project"})j"},
      {R"j({"network":true})j", R"j({"sandboxed":true,"text":"Sandboxed: network allowed, writes only in the project"})j"},
  };
  for (const auto& c : cases) {
    auto run = run_invoke("sandbox_status", c.args, env);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.out + "\n");
  }
  // Here "network" sits inside the tool's arguments, where it changes nothing, so the connection
  // attempt fails.
  auto refused = run_invoke(
      "run_tool", R"j({"name":"run_command","arguments":{"program":"bash","args":["-c","exec 3<>/dev/tcp/127.0.0.1/9 || echo no-network"],"network":true}})j", env);
  EXPECT_NE(refused.out.find("no-network"), std::string::npos) << refused.out;
  // Here "network" is an argument of run_tool itself. "Connection refused" shows the attempt
  // reached the loopback port.
  auto allowed = run_invoke(
      "run_tool", R"j({"name":"run_command","arguments":{"program":"bash","args":["-c","exec 3<>/dev/tcp/127.0.0.1/9 || echo no-network"]},"network":true})j", env);
  EXPECT_NE(allowed.out.find("Connection refused"), std::string::npos) << allowed.out;

  // The current settings are read back, one flag is changed, and they are saved, so the other
  // fields stay as choose_project set them.
  auto settings = json::parse(run_invoke("get_settings", "{}", env).out);
  settings["commands_unsandboxed"] = true;
  ASSERT_EQ(run_invoke("set_settings", dump_compact(json{{"settings", settings}}), env).exit_status, 0);
  auto off = run_invoke("sandbox_status", "{}", env);
  EXPECT_EQ(off.out, R"j({"sandboxed":false,"text":"Not sandboxed: runs with your full access"})j" "\n");
}

}  // namespace
}  // namespace halvern
