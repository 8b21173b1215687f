// The data directory keeps the user's conversations and settings: what the app creates there is
// private, and a folder someone else can write to is pointed out rather than silently changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/data_dir.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::mode_of;
using testing::ScopedUmask;

TEST(DataDir, EveryFolderItCreatesIsPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{002}}) {
    ScopedUmask umask(mask);
    testing::TempHome home;
    ASSERT_TRUE(app_data_subdir("conversations").has_value());
    ASSERT_TRUE(app_data_subdir("logs").has_value());
    // The missing $XDG_DATA_HOME is made too, and as private as the XDG rules ask.
    for (const fs::path& folder : {home.data_dir().parent_path(), home.data_dir(), home.data_dir() / "conversations",
                                   home.data_dir() / "logs"}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder << " under umask " << std::oct << mask;
    }
    EXPECT_THAT(data_dir_permission_warnings(), IsEmpty());
  }
}

TEST(DataDir, ExistingFoldersKeepTheirModeAndThoseOthersCanWriteAreNamed) {
  struct Case {
    mode_t data_mode, conversations_mode;
    std::vector<std::string> warned;  // folders named, in order, with their mode
  } cases[] = {
      {0755, 0755, {}},
      {0700, 0711, {}},
      {0750, 0500, {}},
      {0777, 0755, {"Halvern (mode 0777)"}},
      {0775, 0700, {"Halvern (mode 0775)"}},          // the group alone can write
      {0757, 0700, {"Halvern (mode 0757)"}},          // others alone can write
      {0700, 0777, {"conversations (mode 0777)"}},
      {01777, 0770, {"Halvern (mode 1777)", "conversations (mode 0770)"}},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    fs::create_directories(home.data_dir() / "conversations");
    ASSERT_EQ(::chmod(home.data_dir().c_str(), c.data_mode), 0);
    ASSERT_EQ(::chmod((home.data_dir() / "conversations").c_str(), c.conversations_mode), 0);

    // Opening the store's folders leaves them as the user set them.
    ASSERT_TRUE(app_data_dir().has_value());
    ASSERT_TRUE(app_data_subdir("conversations").has_value());
    EXPECT_EQ(mode_of(home.data_dir()), c.data_mode);
    EXPECT_EQ(mode_of(home.data_dir() / "conversations"), c.conversations_mode);

    auto warnings = data_dir_permission_warnings();
    ASSERT_EQ(warnings.size(), c.warned.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i], HasSubstr(c.warned[i]));
      EXPECT_THAT(warnings[i], ::testing::StartsWith("other users can write to " + home.data_dir().string()));
    }
    EXPECT_EQ(mode_of(home.data_dir()), c.data_mode);
  }
}

TEST(DataDir, WarningsCreateNothingAndNameOnlyFolders) {
  testing::TempHome home;
  EXPECT_THAT(data_dir_permission_warnings(), IsEmpty());
  EXPECT_FALSE(fs::exists(home.data_dir()));

  // A world-writable file beside the folders is not a folder of the store's.
  fs::create_directories(home.data_dir());
  ASSERT_EQ(::chmod(home.data_dir().c_str(), 0700), 0);
  testing::write_text(home.data_dir() / "notes", "x");
  ASSERT_EQ(::chmod((home.data_dir() / "notes").c_str(), 0666), 0);
  EXPECT_THAT(data_dir_permission_warnings(), IsEmpty());
}

// The real binary says so once at start-up, on standard error, and still does its work.
TEST(DataDir, TheAppWarnsAtStartUpAndLeavesTheModeAlone) {
  for (mode_t mode : {mode_t{0755}, mode_t{0777}}) {
    testing::TempDir home;
    fs::path data = home / "data" / "Halvern";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    auto run = testing::run_invoke("get_settings", "{}",
                                   {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::StartsWith("{\"provider\":"));
    if (mode == 0777) {
      EXPECT_EQ(run.err, "halvern: warning: other users can write to " + data.string() + " (mode 0777); chmod 700 " +
                             data.string() + " makes it private\n");
    } else {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(mode_of(data), mode);
  }
}

}  // namespace
}  // namespace halvern
