// A turn with tools through the real binary and the real llama-server, as the page runs it:
// settings with a project folder and tools on, Start, requests that ask for a tool, Stop. Whatever
// the random model writes, each stream must end in something the user can see.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "core/json.h"
#include "local/local_model.h"
#include "local/local_server.h"
#include "local/real_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;

struct StreamSeen {
  std::string text;  // every delta, joined
  std::vector<json> tool_calls;
  std::vector<json> ends;  // "done" and "error" events
  bool event_after_end = false;
};

TEST(FullTurn, EveryStreamThroughTheRealServerEndsInSomethingVisible) {
  std::string missing = testing::real_server_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  ASSERT_FALSE(port_in_use(LOCAL_PORT)) << "something already listens on 127.0.0.1:8973";
  ASSERT_TRUE(testing::wait_port_settled(LOCAL_PORT)) << "closed connections keep 127.0.0.1:8973 busy";

  testing::TempHome home;
  testing::install_real_server(home.data_dir() / "bin");
  fs::create_directories(home.data_dir() / "models");
  fs::create_symlink(testing::real_model(), home.data_dir() / "models" / "tirro-code-1.7b-Q4_K_M.gguf");
  fs::path project = home.home() / "project";
  testing::write_text(project / "notes.txt", "TODO: water the plants\n");
  // Only the data directory's copy of the program may be found.
  std::map<std::string, std::string> env = {{"PATH", (home.home() / "nowhere").string()}};

  auto specs = testing::run_invoke("tool_specs", "{}", env);
  ASSERT_EQ(specs.exit_status, 0) << specs.err;
  json tools = json::parse(specs.out);
  ASSERT_TRUE(tools.is_array() && !tools.empty()) << specs.out;
  std::set<std::string> tool_names;
  for (const auto& tool : tools) tool_names.insert(tool["name"].get<std::string>());

  // Small limits cut many answers and tool calls short, the larger ones let the model finish. At
  // the page's default temperature this model nearly always answers; warmer requests make it
  // choose a tool call in about a third of the streams, and most of those are cut.
  struct Case {
    const char* prompt;
    double temperature;
    unsigned max_tokens;
  } cases[] = {
      {"Read notes.txt and tell me what it says.", 0.7, 16},
      {"List the files in the project folder.", 0.7, 250},
      {"Fetch https://example.com", 1.0, 12},
      {"Run ls in the project folder.", 1.5, 24},
      {"What is in the README?", 1.0, 40},
      {"Fetch https://example.com", 2.0, 60},
      {"Run ls in the project folder.", 2.0, 90},
      {"Search the project for TODO.", 1.5, 120},
  };

  json settings = {{"provider", "local"},      {"model", "tirro-code-1.7b"}, {"project_root", project.string()},
                   {"temperature", 0.7},       {"max_tokens", 4096},         {"thinking", false},
                   {"tools_enabled", true},    {"auto_approve", json::array()}, {"system_prompt", nullptr}};
  std::string input = dump_compact(json{{"command", "set_settings"}, {"args", {{"settings", settings}}}}) + "\n" +
                      "{\"command\":\"local_start\"}\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    json request = {{"provider", "local"},
                    {"model", "tirro-code-1.7b"},
                    {"messages", json::array({{{"role", "user"}, {"content", cases[i].prompt}}})},
                    {"system", "You are a coding assistant. Use the tools to work in the user's project."},
                    {"temperature", cases[i].temperature},
                    {"max_tokens", cases[i].max_tokens},
                    {"thinking", false},
                    {"tools", tools},
                    {"base_url", "http://127.0.0.1:8973/v1"}};
    input += dump_compact(json{{"command", "stream_chat"},
                               {"args", {{"streamId", "turn-" + std::to_string(i)}, {"request", request}}}}) +
             "\n";
  }
  input += "{\"command\":\"local_stop\"}\n";

  auto run = testing::run_process({HALVERN_BINARY, "invoke", "--batch"}, input, env);
  EXPECT_EQ(run.exit_status, 0) << run.err;

  std::map<std::string, StreamSeen> streams;
  std::vector<json> results;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    json parsed = json::parse(line);
    if (!parsed.contains("event")) {
      results.push_back(parsed);
      continue;
    }
    ASSERT_EQ(parsed["event"], "chat:event") << line;
    const json& payload = parsed["payload"];
    StreamSeen& seen = streams[payload["stream_id"].get<std::string>()];
    if (!seen.ends.empty()) seen.event_after_end = true;
    std::string type = payload["type"];
    if (type == "delta") seen.text += payload["text"].get<std::string>();
    if (type == "tool_call") seen.tool_calls.push_back(payload);
    if (type == "done" || type == "error") seen.ends.push_back(payload);
  }

  ASSERT_EQ(results.size(), 3 + std::size(cases)) << run.out;
  EXPECT_EQ(results[0], json({{"command", "set_settings"}, {"result", nullptr}}));
  ASSERT_EQ(results[1], json({{"command", "local_start"}, {"result", "http://127.0.0.1:8973/v1"}}))
      << testing::read_text(home.data_dir() / "logs" / "llama-server.log");
  EXPECT_EQ(results.back(), json({{"command", "local_stop"}, {"result", nullptr}}));

  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string id = "turn-" + std::to_string(i);
    SCOPED_TRACE(id + " (max_tokens " + std::to_string(cases[i].max_tokens) + ")");
    EXPECT_EQ(results[2 + i], json({{"command", "stream_chat"}, {"result", nullptr}}));
    const StreamSeen& seen = streams[id];
    ASSERT_EQ(seen.ends.size(), 1u) << "the stream must end exactly once";
    EXPECT_FALSE(seen.event_after_end);
    const json& end = seen.ends.front();
    if (end["type"] == "error") {
      std::string message = end["message"];
      EXPECT_NE(message.find_first_not_of(" \n\t"), std::string::npos) << "an error with nothing to show";
      // The server was up: the request itself must have been answered.
      EXPECT_NE(message, "request failed before any response");
    } else {
      EXPECT_TRUE(seen.text.find_first_not_of(" \n\t") != std::string::npos || !seen.tool_calls.empty())
          << "\"done\" with no text and no tool call: " << dump_compact(end);
    }
    for (const char* tag : {"<answer>", "</answer>", "<tool_call>", "</tool_call>"}) {
      EXPECT_EQ(seen.text.find(tag), std::string::npos) << "protocol tag " << tag << " in the text: " << seen.text;
    }
    EXPECT_LE(seen.tool_calls.size(), 1u);
    for (const json& call : seen.tool_calls) {
      EXPECT_TRUE(tool_names.contains(call["name"].get<std::string>())) << dump_compact(call);
      auto arguments = parse_strict(call["arguments"].get<std::string>());
      EXPECT_TRUE(arguments && arguments->is_object()) << dump_compact(call);
    }
  }
  EXPECT_FALSE(port_in_use(LOCAL_PORT)) << "the server outlived local_stop";
}

}  // namespace
}  // namespace halvern
