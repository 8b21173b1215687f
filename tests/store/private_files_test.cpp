// What the stores write is the user's alone: conversations hold whatever the user and the model
// wrote, settings name the project folder, grants say what may run unasked.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "store/conversations.h"
#include "store/grants.h"
#include "store/settings.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::ScopedUmask;

Conversation some_conversation() {
  Conversation c;
  c.id = "private-1";
  c.title = "Secrets";
  c.provider = "local";
  c.model = "tirro-code-1.7b";
  c.updated_at = "2025-03-01T10:00:00.000Z";
  return c;
}

GrantRule some_grant() {
  GrantRule rule;
  rule.tool = "web_fetch";
  rule.kind = GrantKind::deny;
  rule.pattern = json{{"host", "example.org"}};
  return rule;
}

struct StoreFile {
  const char* name;
  fs::path (*where)(const fs::path& data_dir);
  std::function<bool()> save;
};

const StoreFile kStoreFiles[] = {
    {"settings", [](const fs::path& d) { return d / "settings.json"; },
     [] { return save_settings(Settings{}).has_value(); }},
    {"conversation", [](const fs::path& d) { return d / "conversations" / "private-1.json"; },
     [] { return save_conversation(some_conversation()).has_value(); }},
    {"grants", [](const fs::path& d) { return d / "grants.json"; }, [] { return add_grant_rule(some_grant()).has_value(); }},
};

TEST(PrivateFiles, AFreshDataDirectoryAndEveryStoreFileAreTheUsersAlone) {
  ScopedUmask umask(0);  // the modes must not rest on a umask that happens to be strict
  testing::TempHome home;
  for (const auto& file : kStoreFiles) ASSERT_TRUE(file.save()) << file.name;
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir() / "conversations"), 0700u);
  for (const auto& file : kStoreFiles) {
    EXPECT_EQ(mode_of(file.where(home.data_dir())), 0600u) << file.name;
    // A second save replaces the file with another private one.
    ASSERT_TRUE(file.save()) << file.name;
    EXPECT_EQ(mode_of(file.where(home.data_dir())), 0600u) << file.name;
  }
}

// Files an older version left readable to everyone become private at their next save, while the
// folders they sit in keep the mode the user gave them.
TEST(PrivateFiles, AFileLeftReadableByOthersBecomesPrivateAtItsNextSave) {
  ScopedUmask umask(022);
  testing::TempHome home;
  fs::create_directories(home.data_dir() / "conversations");
  ASSERT_EQ(::chmod(home.data_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home.data_dir() / "conversations").c_str(), 0755), 0);
  for (const auto& file : kStoreFiles) {
    fs::path path = file.where(home.data_dir());
    ASSERT_TRUE(file.save()) << file.name;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(file.save()) << file.name;
    EXPECT_EQ(mode_of(path), 0600u) << file.name;
  }
  EXPECT_EQ(mode_of(home.data_dir()), 0755u);
  EXPECT_EQ(mode_of(home.data_dir() / "conversations"), 0755u);
}

}  // namespace
}  // namespace halvern
