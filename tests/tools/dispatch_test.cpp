/*
 * Tests how dispatch_tool routes a tool name and its JSON arguments, and how run_tool supplies the
 * project folder. A project-bound tool first needs a root, then its required arguments, and only
 * then does its body run. The two web tools skip the root check and call injected bodies, which
 * receive the caller's stop token. run_tool takes no root itself: it reads the saved settings on
 * every call, so changing the settings between calls changes the folder used.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tool_calls.h"
#include "store/settings.h"
#include "support/temp_dir.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// The exact failure text for a missing project folder, shared by the table cases and the run_tool
// checks.
const char* const kNoProject = "No project folder is set. Ask the user to choose one in Settings.";

// Web bodies that report what they were given, to see the routing.
WebToolBodies recording_web_bodies() {
  // Each body echoes its input behind a different prefix, so "fetched X" proves the call reached
  // the fetch body with url X and not the search body.
  return WebToolBodies{[](const std::string& url, std::stop_token) { return ToolResult::success("fetched " + url); },
                       [](const std::string& query, std::stop_token) { return ToolResult::success("searched " + query); }};
}

// With no root, even arguments of the wrong type fail with kNoProject, so the root check comes
// first. A required argument that is absent, null or of the wrong type gives the same failure, and
// so does an arguments value that is not an object. Optional arguments of the wrong type behave as
// if absent: path 5 lists the same as {}, glob 5 still matches hello.txt, and args [1] runs plain
// "true". Extra keys are ignored.
TEST(DispatchTool, PreliminaryChecksRunInOrder) {
  testing::TempDir project;
  write_text(project / "hello.txt", "hello");
  const std::optional<std::string> none;
  const std::optional<std::string> root = project.path().string();
  struct Case {
    std::string name;
    std::string arguments;
    bool with_root;
    ToolResult expected;
  } cases[] = {
      // The project folder is checked before the required arguments.
      {"read_file", R"({})", false, ToolResult::failure(kNoProject)},
      {"read_file", R"({})", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"([])", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"("hello.txt")", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"(null)", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"({"path":5})", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"({"path":["hello.txt"]})", true, ToolResult::failure("missing required argument: path")},
      {"read_file", R"({"path":"hello.txt","extra":1})", true, ToolResult::success("hello")},
      {"write_file", R"({})", false, ToolResult::failure(kNoProject)},
      {"write_file", R"({"content":"x"})", true, ToolResult::failure("missing required argument: path")},
      {"write_file", R"({"path":"new.txt"})", true, ToolResult::failure("missing required argument: content")},
      {"write_file", R"({"path":"new.txt","content":null})", true, ToolResult::failure("missing required argument: content")},
      {"list_dir", R"({})", false, ToolResult::failure(kNoProject)},
      {"list_dir", R"({"path":5})", true, ToolResult::success("file          5  hello.txt")},
      {"list_dir", R"({})", true, ToolResult::success("file          5  hello.txt")},
      {"search_project", R"({"glob":5})", false, ToolResult::failure(kNoProject)},
      {"search_project", R"({"glob":".txt"})", true, ToolResult::failure("missing required argument: pattern")},
      {"search_project", R"({"pattern":"hel+o","glob":5})", true, ToolResult::success("hello.txt:1: hello")},
      {"search_project", R"({"pattern":"hel+o","glob":".md"})", true, ToolResult::success("no matches for \"hel+o\"")},
      {"run_command", R"({"timeout_ms":"x","args":5})", false, ToolResult::failure(kNoProject)},
      {"run_command", R"({})", true, ToolResult::failure("missing required argument: program")},
      {"run_command", R"({"program":["ls"]})", true, ToolResult::failure("missing required argument: program")},
      {"run_command", R"({"program":"true","args":[1]})", true, ToolResult::success("$ true \n[exit 0]\n\n(no output)")},
      // The web tools need no project folder.
      {"web_fetch", R"({})", false, ToolResult::failure("missing required argument: url")},
      {"web_fetch", R"({"url":"http://127.0.0.1/x"})", false, ToolResult::success("fetched http://127.0.0.1/x")},
      {"web_search", R"({"query":7})", true, ToolResult::failure("missing required argument: query")},
      {"web_search", R"({"query":"re2 syntax"})", false, ToolResult::success("searched re2 syntax")},
      // Names are compared byte for byte.
      {"Read_file", R"({"path":"hello.txt"})", true, ToolResult::failure("unknown tool: Read_file")},
      {"READ_FILE", R"({})", true, ToolResult::failure("unknown tool: READ_FILE")},
      {" read_file", R"({})", true, ToolResult::failure("unknown tool:  read_file")},
      {"", R"({})", true, ToolResult::failure("unknown tool: ")},
  };
  for (const auto& c : cases) {
    // The same root or none is passed per case, so only with_root changes between the paired
    // cases.
    auto result = dispatch_tool(c.name, json::parse(c.arguments), c.with_root ? root : none, recording_web_bodies());
    EXPECT_EQ(result, c.expected) << c.name << " " << c.arguments << " root=" << c.with_root;
  }
  // Every write_file case fails before writing, so no file may appear.
  EXPECT_FALSE(fs::exists(project / "new.txt"));
}

TEST(DispatchTool, WebBodiesGetTheStopToken) {
  // A closing application must be able to end a request that is still waiting for the network.
  WebToolBodies bodies{
      [](const std::string&, std::stop_token stop) { return ToolResult::success(stop.stop_requested() ? "stopped" : "running"); },
      [](const std::string&, std::stop_token stop) { return ToolResult::success(stop.stop_requested() ? "stopped" : "running"); }};
  // The stop is requested before the call, so a body that checks the token sees it at once.
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(dispatch_tool("web_fetch", json{{"url", "u"}}, std::nullopt, bodies, source.get_token()).output, "stopped");
  EXPECT_EQ(dispatch_tool("web_search", json{{"query", "q"}}, std::nullopt, bodies, source.get_token()).output, "stopped");
  // Without a token argument the body gets one whose stop is not requested.
  EXPECT_EQ(dispatch_tool("web_fetch", json{{"url", "u"}}, std::nullopt, bodies).output, "running");
}

// Empty arguments and no root make most tools fail, with kNoProject or a missing argument. The
// check only requires that no catalogue name falls through to "unknown tool".
TEST(DispatchTool, EveryCatalogueToolIsRouted) {
  for (const auto& tool : tool_catalogue()) {
    auto result = dispatch_tool(tool.name, json::object(), std::nullopt, recording_web_bodies());
    EXPECT_FALSE(result.output.starts_with("unknown tool")) << tool.name;
  }
}

// TempHome gives the settings their own data folder, so save_settings here and the reads inside
// run_tool use the same file.
TEST(RunTool, ReadsTheProjectFolderFromTheSettingsAtEveryCall) {
  testing::TempHome home;
  testing::TempDir first, second;
  write_text(first / "one.txt", "");
  write_text(second / "two.txt", "");
  json list = json{{"path", "."}};
  // Before anything is saved, the defaults apply and there is no root.
  EXPECT_EQ(run_tool("list_dir", list), ToolResult::failure(kNoProject));

  Settings settings;
  settings.project_root = first.path().string();
  ASSERT_TRUE(save_settings(settings));
  // one.txt is empty, hence size 0; the listing of "." switches folders as soon as the settings
  // change.
  EXPECT_EQ(run_tool("list_dir", list), ToolResult::success("file          0  one.txt"));

  settings.project_root = second.path().string();
  ASSERT_TRUE(save_settings(settings));
  EXPECT_EQ(run_tool("list_dir", list), ToolResult::success("file          0  two.txt"));

  // A settings file that cannot be read gives the defaults: no project folder.
  write_text(home.data_dir() / "settings.json", "{ not json");
  EXPECT_EQ(run_tool("list_dir", list), ToolResult::failure(kNoProject));
}

}  // namespace
}  // namespace halvern
