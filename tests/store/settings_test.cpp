#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "store/settings.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultsFile =
    "{\n  \"provider\": \"local\",\n  \"model\": \"tirro-code-1.7b\",\n  \"project_root\": null,\n"
    "  \"temperature\": 0.7,\n  \"max_tokens\": 4096,\n  \"thinking\": false,\n  \"tools_enabled\": false,\n"
    "  \"auto_approve\": [],\n  \"system_prompt\": null\n}";

TEST(Settings, MissingFileReadsAsDefaultsAndCreatesOnlyTheFolder) {
  testing::TempHome home;
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
}

TEST(Settings, SavedDefaultsAreByteForByteTheFileForm) {
  testing::TempHome home;
  ASSERT_TRUE(save_settings(Settings{}).has_value());
  EXPECT_EQ(testing::read_text(home.data_dir() / "settings.json"), kDefaultsFile);

  Settings custom;
  custom.temperature = 1.0f;
  custom.auto_approve = {"read_file", "list_dir"};
  custom.system_prompt = "Be brief.";
  ASSERT_TRUE(save_settings(custom).has_value());
  std::string text = testing::read_text(home.data_dir() / "settings.json");
  EXPECT_NE(text.find("  \"temperature\": 1.0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"auto_approve\": [\n    \"read_file\",\n    \"list_dir\"\n  ],\n"), std::string::npos) << text;
  EXPECT_EQ(load_settings(), custom);

  // Turning the sandbox off is one more member at the end; turned back on, the file is the
  // defaults' again, byte for byte.
  Settings unboxed;
  unboxed.commands_unsandboxed = true;
  ASSERT_TRUE(save_settings(unboxed).has_value());
  EXPECT_EQ(testing::read_text(home.data_dir() / "settings.json"),
            std::string(kDefaultsFile, std::strlen(kDefaultsFile) - 2) + ",\n  \"commands_unsandboxed\": true\n}");
  EXPECT_EQ(load_settings(), unboxed);
  ASSERT_TRUE(save_settings(Settings{}).has_value());
  EXPECT_EQ(testing::read_text(home.data_dir() / "settings.json"), kDefaultsFile);
}

TEST(Settings, DamagedFilesReadAsDefaultsAndStayUntouched) {
  testing::TempHome home;
  const std::string valid_tail = "\"temperature\":0.5,\"max_tokens\":10,\"thinking\":true,\"auto_approve\":[]}";
  struct Case {
    std::string text;
    bool reads_as_defaults;
  } cases[] = {
      {"", true},
      {"[]", true},
      {"{\"provider\":\"openai\",\"model\":\"m\"," + valid_tail, false},
      {"{\"provider\":\"openai\",\"model\":\"m\"," + valid_tail + " {}", true},     // trailing text
      {"{\"provider\":\"openai\"," + valid_tail, true},                              // no model: defaults as a whole
      {"{\"provider\":\"openai\",\"model\":\"m\",\"model\":\"n\"," + valid_tail, true},  // duplicate
      {"{\"provider\":\"openai\",\"model\":\"m\",\"max_tokens\":-1,\"temperature\":0.5,\"thinking\":true,\"auto_approve\":[]}", true},
      {"{\"provider\":\"openai\",\"model\":\"m\",\"max_tokens\":4096.5,\"temperature\":0.5,\"thinking\":true,\"auto_approve\":[]}", true},
      {"{\"provider\":\"openai\",\"model\":\"m\",\"thinking\":1,\"temperature\":0.5,\"max_tokens\":1,\"auto_approve\":[]}", true},
      {"{\"provider\":\"openai\",\"model\":\"\xff\"," + valid_tail, true},       // not UTF-8
      {"{\"provider\":\"openai\",\"model\":\"m\",\"extra\":[1]," + valid_tail, false},  // unknown key ignored
  };
  for (const auto& c : cases) {
    testing::write_text(home.data_dir() / "settings.json", c.text);
    Settings loaded = load_settings();
    if (c.reads_as_defaults) {
      EXPECT_EQ(loaded, Settings{}) << c.text;
    } else {
      EXPECT_EQ(loaded.provider, "openai") << c.text;
      EXPECT_EQ(loaded.max_tokens, 10u);
      EXPECT_FALSE(loaded.tools_enabled);  // absent reads as false
      EXPECT_FALSE(loaded.project_root.has_value());
      EXPECT_FALSE(loaded.system_prompt.has_value());
    }
    EXPECT_EQ(testing::read_text(home.data_dir() / "settings.json"), c.text) << "file was touched";
  }
}

// Former bug: a temperature beyond the float range read as infinity and was saved as null, which
// the next start refused, resetting every setting to its default.
TEST(Settings, ATemperatureBeyondTheFloatRangeSurvivesASave) {
  testing::TempHome home;
  for (std::string temperature : {"1e39", "-1e300", "3.4028235e38"}) {
    testing::write_text(home.data_dir() / "settings.json",
                        "{\"provider\":\"openai\",\"model\":\"m\",\"temperature\":" + temperature +
                            ",\"max_tokens\":10,\"thinking\":true,\"auto_approve\":[\"read_file\"]}");
    Settings loaded = load_settings();
    EXPECT_EQ(loaded.provider, "openai") << temperature;
    EXPECT_EQ(std::abs(loaded.temperature), std::numeric_limits<float>::max()) << temperature;
    ASSERT_TRUE(save_settings(loaded).has_value());
    EXPECT_EQ(load_settings(), loaded) << testing::read_text(home.data_dir() / "settings.json");
  }
}

// The folder is resolved once, when saved: re-pointing a link on the chosen path later does not
// move the tools' confinement.
TEST(Settings, ProjectRootIsCheckedAndStoredResolved) {
  testing::TempHome home;
  testing::TempDir outside;
  fs::create_directories(outside / "real");
  fs::create_directories(outside / "elsewhere");
  fs::create_symlink(outside / "real", outside / "link");
  testing::write_text(outside / "file.txt", "x");
  const std::string real = fs::canonical(outside / "real").string();
  ASSERT_TRUE(save_settings(Settings{}).has_value());

  struct Case {
    std::optional<std::string> root;
    std::optional<std::string> stored;  // when saved
    std::string error;                  // empty: saved
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {(outside / "link").string(), real, ""},
      {(outside / "real/../link/.").string(), real, ""},
      {(outside / "file.txt").string(), {}, (outside / "file.txt").string() + " is not a directory"},
      {(outside / "missing").string(), {}, (outside / "missing").string() + " is not reachable: No such file or directory"},
      {"~/", {}, "~/ is not reachable: No such file or directory"},
      // The system would stop reading at the NUL and check another folder than the one stored.
      {(outside / "real").string() + std::string(1, '\0') + "/etc", {}, "the project folder's path contains a NUL character"},
  };
  for (const auto& c : cases) {
    std::string before = testing::read_text(home.data_dir() / "settings.json");
    Settings settings;
    settings.project_root = c.root;
    auto saved = save_settings(settings);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error();
      EXPECT_EQ(saved->project_root, c.stored);
      EXPECT_EQ(load_settings().project_root, c.stored);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_EQ(testing::read_text(home.data_dir() / "settings.json"), before);
    }
  }
  Settings linked;
  linked.project_root = (outside / "link").string();
  ASSERT_TRUE(save_settings(linked).has_value());
  fs::remove(outside / "link");
  fs::create_symlink(outside / "elsewhere", outside / "link");
  EXPECT_EQ(load_settings().project_root, real);
  EXPECT_EQ(validate_project_root((outside / "link").string()).value(), fs::canonical(outside / "elsewhere").string());
}

TEST(Settings, AWarningForTheWholeFileSystemOrHomeFolderOnly) {
  testing::TempHome home;
  fs::create_directories(home.home() / "project");
  fs::create_symlink(home.home(), home.home() / "to-home");
  const std::string resolved_home = fs::canonical(home.home()).string();
  const std::string home_warning = "The project folder is your whole home folder (" + resolved_home +
                                   "): the file and shell tools can now reach everything in it.";
  EXPECT_EQ(project_root_warning("/"),
            "The project folder is the whole file system (/): the file and shell tools can now reach everything on "
            "this computer that you can.");
  EXPECT_EQ(project_root_warning(resolved_home), home_warning);
  EXPECT_EQ(project_root_warning(fs::canonical(home.home() / "project").string()), "");
  EXPECT_EQ(project_root_warning(fs::canonical(home.home().parent_path()).string()), "");
  // Saving through a link to the home folder stores the home folder, which the warning names.
  Settings settings;
  settings.project_root = (home.home() / "to-home").string();
  auto saved = save_settings(settings);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(project_root_warning(*saved->project_root), home_warning);
}

TEST(Settings, UnwritableDataDirectoryGivesTheMessages) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  testing::TempHome home;
  ASSERT_TRUE(save_settings(Settings{}).has_value());
  fs::permissions(home.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = save_settings(Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot write " + (home.data_dir() / "settings.json").string() + ": Permission denied");
}

TEST(Settings, DataDirectoryThatCannotBeCreated) {
  testing::TempHome home;
  testing::write_text(home.home() / "data", "a file where the folder should be");
  auto saved = save_settings(Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot create " + home.data_dir().string() + ": Not a directory");
  EXPECT_EQ(load_settings(), Settings{});
}

}  // namespace
}  // namespace halvern
