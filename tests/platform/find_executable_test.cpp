#include <gtest/gtest.h>

#include <filesystem>

#include "platform/find_executable.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    make_program(base / "first" / "tool");
    make_program(base / "second" / "tool");
    make_program(base / "second" / "only_second");
    write_text(base / "first" / "plain", "not executable");
    make_program(base / "second" / "plain");
    fs::create_directories(base / "first" / "folder_named_tool");
    make_program(base / "second" / "folder_named_tool" / "x");
    fs::create_directories(base / "third");
    fs::create_symlink(base / "second" / "only_second", base / "third" / "linked");
    fs::create_symlink(base / "nowhere", base / "third" / "dangling");
    make_program(base / "home" / "bin" / "in_home");
    make_program(base / "cwd" / "local_tool");
    make_program(base / "cwd" / "sub" / "nested");
  }
  static void make_program(const fs::path& path) {
    write_text(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  std::optional<fs::path> find(std::string_view name, std::optional<std::string> path_variable) {
    std::optional<std::string_view> view;
    if (path_variable) view = *path_variable;
    return find_executable_with(name, view, base / "home", base / "cwd");
  }

  testing::TempDir dir;
  fs::path base;
};

TEST_F(FindExecutable, SearchesPathInOrderForExecutableRegularFiles) {
  std::string path = (base / "first").string() + ":" + (base / "second").string() + ":" + (base / "third").string();
  struct Case {
    std::string name;
    std::optional<fs::path> found;
  } cases[] = {
      {"tool", base / "first" / "tool"},
      {"only_second", base / "second" / "only_second"},
      {"plain", base / "second" / "plain"},          // the first one may not be executed
      {"folder_named_tool", std::nullopt},           // a folder is not a program
      {"linked", base / "third" / "linked"},         // links are followed
      {"dangling", std::nullopt},
      {"missing", std::nullopt},
      {"tool/", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {std::string("tool\0x", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.name, path), c.found) << c.name;
  EXPECT_EQ(find("tool", std::nullopt), std::nullopt);
  EXPECT_EQ(find("tool", ""), std::nullopt);
}

TEST_F(FindExecutable, ExpandsTildeAndTakesRelativeEntriesFromTheWorkingDirectory) {
  EXPECT_EQ(find("in_home", "~/bin"), base / "home" / "bin" / "in_home");
  EXPECT_EQ(find("in_home", "/nonexistent:~/bin/"), base / "home" / "bin" / "in_home");
  EXPECT_EQ(find("in_home", "~other/bin"), std::nullopt);
  EXPECT_EQ(find("local_tool", "/nonexistent::"), base / "cwd" / "local_tool");  // empty entry: current folder
  EXPECT_EQ(find("nested", "sub"), base / "cwd" / "sub" / "nested");
}

TEST_F(FindExecutable, NamesWithSeveralComponentsArePaths) {
  std::string path = (base / "first").string();
  EXPECT_EQ(find("./local_tool", path), base / "cwd" / "./local_tool");
  EXPECT_EQ(find("sub/nested", path), base / "cwd" / "sub/nested");
  EXPECT_EQ(find((base / "second" / "tool").string(), path), base / "second" / "tool");
  EXPECT_EQ(find((base / "first" / "plain").string(), path), std::nullopt);
  EXPECT_EQ(find("./tool", path), std::nullopt);  // not searched on PATH
}

TEST(FindExecutableFromEnvironment, FindsSystemPrograms) {
  auto sh = find_executable("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(find_executable("/bin/sh"), fs::path("/bin/sh"));
  EXPECT_EQ(find_executable("definitely-not-installed-xyz"), std::nullopt);
}

}  // namespace
}  // namespace halvern
