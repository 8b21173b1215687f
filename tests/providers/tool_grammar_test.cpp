// The tool grammar checked by the inference server's own GBNF checker (HALVERN_LLAMA_SERVER_DIR):
// every tool's call is admitted, and on a table of outputs the grammar admits exactly what the
// protocol reader makes a tool call or an answer of.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "providers/local_tools.h"
#include "support/llama_server_files.h"
#include "tools/catalogue.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;

const fs::path kServerDir = HALVERN_LLAMA_SERVER_DIR;

// The checker and its libraries in a folder of the test's own.
class GrammarChecker {
 public:
  GrammarChecker() {
    m_dir = fs::temp_directory_path() / ("halvern-gbnf-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    testing::install_llama_server_files(m_dir, {"test-gbnf-validator"});
  }
  ~GrammarChecker() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Whether the checker admits `input` (written without a trailing line feed) under `grammar`.
  bool admits(const std::string& grammar, const std::string& input) {
    write(m_dir / "grammar.gbnf", grammar);
    write(m_dir / "input.txt", input);
    std::string command = "'" + (m_dir / "test-gbnf-validator").string() + "' '" + (m_dir / "grammar.gbnf").string() +
                          "' '" + (m_dir / "input.txt").string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return false;
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    bool valid = output.find("is valid according to the grammar") != std::string::npos;
    bool invalid = output.find("is invalid according to the grammar") != std::string::npos;
    EXPECT_NE(valid, invalid) << "the checker's answer is unclear: " << output;
    return valid;
  }

 private:
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  fs::path m_dir;
};

std::string missing_checker() {
  if (fs::is_regular_file(kServerDir / "bin" / "test-gbnf-validator")) return {};
  return "the real llama-server folder is missing: expected bin/test-gbnf-validator in " + kServerDir.string();
}

// What the reader makes of a whole output: "call", "answer", or "refused" (an error or nothing).
std::string reader_verdict(const std::string& output) {
  LocalToolParser parser;
  std::vector<ChatEvent> events = parser.feed(output);
  for (ChatEvent& event : parser.finish()) events.push_back(std::move(event));
  if (events.size() != 1) return "refused";
  if (events[0].type == ChatEvent::Type::tool_call) return "call";
  if (events[0].type == ChatEvent::Type::delta && parser.mode() != LocalToolParser::Mode::plain) return "answer";
  return "refused";
}

std::vector<ToolSpec> offered_tools() {
  std::vector<ToolSpec> tools;
  for (const auto& spec : tool_specs_json()) {
    tools.push_back({spec["name"].get<std::string>(), spec["description"].get<std::string>(), json::parse(spec["parameters"].dump())});
  }
  return tools;
}

TEST(ToolGrammar, TheServersCheckerAdmitsWhatTheReaderTakesAndNothingElse) {
  if (std::string missing = missing_checker(); !missing.empty()) FAIL() << missing;
  GrammarChecker checker;
  std::vector<ToolSpec> tools = offered_tools();
  ASSERT_FALSE(tools.empty());
  std::string grammar = build_tool_grammar(tools);

  // Every offered tool's call, with arguments of every JSON kind.
  for (const ToolSpec& tool : tools) {
    std::string call = "<tool_call>" + dump_compact(json{{"name", tool.name}, {"arguments", {{"path", "a.txt"}, {"n", -1.5e3}, {"ok", true}, {"none", nullptr}, {"list", {1, "x", json::object()}}}}}) + "</tool_call>";
    EXPECT_TRUE(checker.admits(grammar, call)) << call;
    EXPECT_EQ(reader_verdict(call), "call") << call;
  }

  const std::string name = tools[0].name;
  struct Case {
    std::string label;
    std::string output;
  } cases[] = {
      {"compact call", R"(<tool_call>{"name":")" + name + R"(","arguments":{"path":"a.txt"}})" + "</tool_call>"},
      {"raw line feed in a string", "<tool_call>{\"name\":\"" + name + "\",\"arguments\":{\"content\":\"a\nb\"}}</tool_call>"},
      {"raw tab in a string", "<tool_call>{\"name\":\"" + name + "\",\"arguments\":{\"content\":\"a\tb\"}}</tool_call>"},
      {"raw U+0015 in a string", "<tool_call>{\"name\":\"" + name + "\",\"arguments\":{\"content\":\"a\x15" "b\"}}</tool_call>"},
      {"escaped line feed, tab and U+0015", R"(<tool_call>{"name":")" + name + R"(","arguments":{"content":"a\nb\tc\u0015"}})" + "</tool_call>"},
      {"every escape", R"(<tool_call>{"name":")" + name + R"(","arguments":{"s":"\"\\\/\b\f\n\r\t\u00e9"}})" + "</tool_call>"},
      {"a bad escape", R"(<tool_call>{"name":")" + name + R"(","arguments":{"s":"\x"}})" + "</tool_call>"},
      {"keys in the other order", R"(<tool_call>{"arguments":{},"name":")" + name + R"("})" + "</tool_call>"},
      {"white space around and inside the JSON",
       "<tool_call>\n { \"name\" : \"" + name + "\" ,\n\t\"arguments\" : { \"a\" : [ 1 , 2 ] } } \n</tool_call>"},
      {"a name that is not offered", R"(<tool_call>{"name":"no_such_tool","arguments":{}})" + std::string("</tool_call>")},
      {"unfinished JSON", R"(<tool_call>{"name":")" + name + R"(","arguments":{)" + "</tool_call>"},
      {"an answer", "<answer>Hello there"},
      {"text after the closing answer tag", "<answer>Hello</answer> and more"},
      {"an empty answer", "<answer>"},
      {"no tag", "Hello"},
  };
  for (const auto& c : cases) {
    bool admitted = checker.admits(grammar, c.output);
    std::string verdict = reader_verdict(c.output);
    // The reader runs any call by name and leaves unknown tools to the dispatcher; the grammar
    // keeps the model to the offered names.
    if (c.label == "a name that is not offered") {
      EXPECT_FALSE(admitted) << c.label;
      continue;
    }
    EXPECT_EQ(admitted, verdict != "refused") << c.label << ": the checker " << (admitted ? "admits" : "refuses")
                                              << " it, the reader says " << verdict;
  }
}

}  // namespace
}  // namespace halvern
