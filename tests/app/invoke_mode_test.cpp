// The invoke mode run as a real process: the same table and argument decoding as the window.
#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

using testing::run_invoke;
using testing::run_process;

std::map<std::string, std::string> env_for(const testing::TempDir& dir) {
  return {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}};
}

TEST(InvokeMode, PrintsTheResultAsOneCompactLine) {
  testing::TempDir home;
  auto run = run_invoke("get_settings", "{}", env_for(home));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"provider\":\"local\",\"model\":\"tirro-code-1.7b\",\"project_root\":null,\"temperature\":0.7,"
            "\"max_tokens\":4096,\"thinking\":false,\"tools_enabled\":false,\"auto_approve\":[],\"system_prompt\":null}\n");
}

TEST(InvokeMode, FailuresPrintTheMessageAndExitOne) {
  testing::TempDir home;
  struct Case {
    std::string name, args, message;
  } cases[] = {
      {"set_settings", "{\"settings\":{\"provider\":\"local\"}}",
       "invalid args `settings` for command `set_settings`: missing field `model`\n"},
      {"set_settings", "{}",
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings\n"},
      {"validate_project_root", "{\"path\":5}",
       "invalid args `path` for command `validate_project_root`: invalid type: integer `5`, expected a string\n"},
      {"Get_Settings", "{}", "command Get_Settings not found\n"},
  };
  for (const auto& c : cases) {
    auto run = run_invoke(c.name, c.args, env_for(home));
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.message) << c.name;
  }
  // Nothing was written by the failed calls.
  EXPECT_FALSE(std::filesystem::exists(home / "data/Halvern/settings.json"));
}

TEST(InvokeMode, BatchSharesOneProcessAndReportsEachOutcome) {
  testing::TempDir home;
  std::string input =
      "{\"command\":\"validate_project_root\",\"args\":{\"path\":\"" + home.path().string() + "\"}}\n"
      "{\"command\":\"nope\"}\n"
      "not json\n"
      "{\"command\":\"get_settings\"}\n";
  auto run = run_process({HALVERN_BINARY, "invoke", "--batch"}, input, env_for(home));
  EXPECT_EQ(run.exit_status, 1);
  std::string expected = "{\"command\":\"validate_project_root\",\"result\":\"" + home.path().string() + "\"}\n" +
                         "{\"command\":\"nope\",\"error\":\"command nope not found\"}\n";
  ASSERT_TRUE(run.out.starts_with(expected)) << run.out;
  EXPECT_NE(run.out.find("{\"command\":\"\",\"error\":\"invalid batch line: "), std::string::npos);
  EXPECT_NE(run.out.find("{\"command\":\"get_settings\",\"result\":{\"provider\":\"local\""), std::string::npos);
}

// A file-size limit of zero makes every write to a file fail: the save says so and the process
// goes on to its next command instead of being ended by the limit's signal.
TEST(InvokeMode, AFileSizeLimitFailsTheSaveWithItsMessage) {
  testing::TempDir home;
  std::string input =
      "{\"command\":\"set_settings\",\"args\":{\"settings\":{\"provider\":\"local\",\"model\":\"m\","
      "\"temperature\":0.5,\"max_tokens\":10,\"thinking\":false,\"auto_approve\":[]}}}\n"
      "{\"command\":\"get_settings\"}\n";
  auto run = run_process({"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" invoke --batch", HALVERN_BINARY}, input,
                         env_for(home));
  EXPECT_EQ(run.exit_status, 1) << run.err;
  std::string path = (home / "data/Halvern/settings.json").string();
  EXPECT_TRUE(run.out.starts_with("{\"command\":\"set_settings\",\"error\":\"cannot write " + path +
                                  ": File too large\"}\n{\"command\":\"get_settings\",\"result\":{\"provider\":\"local\","
                                  "\"model\":\"tirro-code-1.7b\""))
      << run.out;
  EXPECT_EQ(run.err, "one or more commands failed\n");
  // Neither the file nor its temporary one is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(home / "data/Halvern"));
}

// Saves cut short by a killed process leave their temporary files; the next start removes those,
// and only those.
TEST(InvokeMode, StartUpRemovesStaleTemporaryFilesOfTheStoreOnly) {
  namespace fs = std::filesystem;
  testing::TempDir home;
  testing::TempDir outside;
  const fs::path data = home / "data/Halvern";
  const fs::path conversations = data / "conversations";
  fs::create_directories(conversations);
  fs::create_directories(data / "models");
  struct Case {
    fs::path path;
    bool removed;
  } cases[] = {
      {data / ".settings.json.tmp-0123abcd", true},
      {conversations / ".abc-123.json.tmp-deadbeef", true},
      {conversations / ".9f1c2a7e-0000-4000-8000-00000000000a.json.tmp-00000000", true},
      // The real files.
      {data / "settings.json", false},
      {conversations / "abc-123.json", false},
      // Look-alikes.
      {data / ".settings.json.tmp-0123abc", false},
      {data / ".settings.json.tmp-0123ABCD", false},
      {data / ".settings.json.tmp-0123abcg", false},
      {data / ".settings.json.tmp-0123abcd.bak", false},
      {data / "settings.json.tmp-0123abcd", false},
      {data / ".tmp-0123abcd", false},
      {data / ".notes.txt.tmp-0123abcd", false},
      {conversations / ".a b.json.tmp-0123abcd", false},
      {conversations / "..json.tmp-0123abcd", false},
      {conversations / ".abc.txt.tmp-0123abcd", false},
      {data / "models" / ".tirro.gguf.tmp-0123abcd", false},
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    testing::write_text(c.path, c.path.filename() == "settings.json" ? "{}" : "partial");
    fs::last_write_time(c.path, long_ago);
  }
  // Of the right name but not a file the store wrote: a folder, a link to an outside file, and one
  // being written at this moment by another process of the app.
  fs::create_directory(conversations / ".folder.json.tmp-0123abcd");
  testing::write_text(outside / "target", "outside");
  fs::last_write_time(outside / "target", long_ago);
  fs::create_symlink(outside / "target", conversations / ".link.json.tmp-0123abcd");
  testing::write_text(conversations / ".fresh.json.tmp-0123abcd", "being written");

  auto run = run_invoke("get_settings", "{}", env_for(home));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(conversations / ".folder.json.tmp-0123abcd"));
  EXPECT_TRUE(fs::is_symlink(conversations / ".link.json.tmp-0123abcd"));
  EXPECT_EQ(testing::read_text(outside / "target"), "outside");
  EXPECT_TRUE(fs::exists(conversations / ".fresh.json.tmp-0123abcd"));

  // With no data directory yet, start-up creates none.
  testing::TempDir empty;
  ASSERT_EQ(run_invoke("validate_project_root", "{\"path\":\"/\"}", env_for(empty)).exit_status, 0);
  EXPECT_FALSE(fs::exists(empty / "data"));
}

// set_settings answers null as before, or tells the page the folder it stored (when that is not
// the text sent) and a warning for a folder that opens up everything.
TEST(InvokeMode, SetSettingsTellsTheStoredFolderAndWarnsAboutWideOnes) {
  namespace fs = std::filesystem;
  testing::TempDir home;
  fs::create_directories(home / "real");
  fs::create_symlink(home / "real", home / "link");
  const std::string real = fs::canonical(home / "real").string();
  auto save = [&](const std::string& root_json) {
    return "{\"command\":\"set_settings\",\"args\":{\"settings\":{\"provider\":\"local\",\"model\":\"m\","
           "\"project_root\":" + root_json + ",\"temperature\":0.5,\"max_tokens\":10,\"thinking\":false,"
           "\"auto_approve\":[]}}}\n";
  };
  std::string input = save("null") + save("\"" + real + "\"") + save("\"" + (home / "link").string() + "\"") +
                      save("\"/\"") + save("\"" + real + "\\u0000/etc\"") + "{\"command\":\"get_settings\"}\n";
  auto run = run_process({HALVERN_BINARY, "invoke", "--batch"}, input, env_for(home));
  EXPECT_EQ(run.exit_status, 1) << run.err;
  std::string expected =
      "{\"command\":\"set_settings\",\"result\":null}\n"
      "{\"command\":\"set_settings\",\"result\":null}\n"
      "{\"command\":\"set_settings\",\"result\":{\"project_root\":\"" + real + "\"}}\n"
      "{\"command\":\"set_settings\",\"result\":{\"warning\":\"The project folder is the whole file system (/): "
      "the file and shell tools can now reach everything on this computer that you can.\"}}\n"
      "{\"command\":\"set_settings\",\"error\":\"the project folder's path contains a NUL character\"}\n"
      "{\"command\":\"get_settings\",\"result\":{\"provider\":\"local\",\"model\":\"m\",\"project_root\":\"/\",";
  EXPECT_TRUE(run.out.starts_with(expected)) << run.out;
}

}  // namespace
}  // namespace halvern
