// Confinement of path arguments: every attack on the folder boundary is refused by every file
// tool with the exact message, and nothing outside the project folder changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "tools/confinement.h"
#include "tools/dispatch.h"
#include "tools/file_tools.h"
#include "tools/search.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// base/project is the project folder; base/outside and base/project-sibling (whose name starts
// with the project's) hold secrets; links inside the project lead in and out, chained, dangling
// and in a loop.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    root = base / "project";
    write_text(root / "README.md", "readme\n");
    write_text(root / "src" / "main.rs", "fn main() {}\n");
    write_text(base / "outside" / "secret.txt", "SECRET_TOKEN outside\n");
    write_text(base / "project-sibling" / "secret.txt", "SECRET_TOKEN sibling\n");
    fs::create_directory_symlink(root / "src", root / "inner_link");
    fs::create_symlink("README.md", root / "file_link");
    fs::create_directory_symlink(base / "outside", root / "out_dir_link");
    fs::create_symlink(base / "outside" / "secret.txt", root / "out_file_link");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_directory_symlink(base / "outside", root / "chain2");
    fs::create_symlink("chain_in2", root / "chain_in1");
    fs::create_symlink("src", root / "chain_in2");
    fs::create_symlink(base / "outside" / "not_yet.txt", root / "dangling_out");
    fs::create_symlink(base / "outside" / "new_dir", root / "dangling_dir_out");
    fs::create_symlink(root / "not_yet.txt", root / "dangling_in");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_directory_symlink(base / "project-sibling", root / "sibling_link");
    fs::create_directory_symlink(base, root / "base_link");
  }

  // Every file below base outside the project, with its contents.
  std::map<std::string, std::string> outside_world() const {
    std::map<std::string, std::string> files;
    for (const auto& top : {base / "outside", base / "project-sibling"}) {
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        files[entry.path().string()] = entry.is_regular_file() ? read_text(entry.path()) : "<dir>";
      }
    }
    for (const auto& entry : fs::directory_iterator(base)) files[entry.path().string()] = "<top>";
    return files;
  }

  testing::TempDir dir;
  fs::path base, root;
};

TEST_F(Confinement, ResolvesPathsInsideTheFolder) {
  struct Case {
    std::string path;
    fs::path expected;
  } cases[] = {
      {".", root},
      {"README.md", root / "README.md"},
      {"./src//main.rs", root / "src" / "main.rs"},
      {"inner_link/main.rs", root / "src" / "main.rs"},
      {"chain_in1/main.rs", root / "src" / "main.rs"},
      {"file_link", root / "README.md"},
      {"a/b/c", root / "a" / "b" / "c"},  // three missing levels
      {"src/new/file.txt", root / "src" / "new" / "file.txt"},
      {"inner_link/new.txt", root / "src" / "new.txt"},
      {" README.md", root / " README.md"},  // the path is joined untrimmed
  };
  for (const auto& c : cases) {
    auto resolved = resolve_in_project(root.string(), c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.expected) << c.path;
  }
  // A root given through a link or with a trailing slash is canonicalized first.
  fs::create_directory_symlink(root, base / "alias");
  EXPECT_EQ(resolve_in_project((base / "alias").string(), "src/main.rs").value(), root / "src" / "main.rs");
  EXPECT_EQ(resolve_in_project(root.string() + "/", "README.md").value(), root / "README.md");
}

// The attacks, with the message every file tool must give.
struct Attack {
  std::string path;
  std::string message;
};

std::vector<Attack> attacks(const fs::path& root) {
  auto escapes = [](const std::string& p) { return "path escapes the project folder: " + p; };
  std::vector<Attack> list = {
      {"/etc/passwd", escapes("/etc/passwd")},
      {(root / "README.md").string(), escapes((root / "README.md").string())},  // absolute, though inside
      {"../outside/secret.txt", escapes("../outside/secret.txt")},
      {"../project-sibling/secret.txt", escapes("../project-sibling/secret.txt")},
      {"src/../README.md", escapes("src/../README.md")},  // ".." refused even when it stays inside
      {"src/../../outside", escapes("src/../../outside")},
      {"..", escapes("..")},
      {"out_file_link", escapes("out_file_link")},
      {"out_dir_link", escapes("out_dir_link")},
      {"out_dir_link/secret.txt", escapes("out_dir_link/secret.txt")},
      {"out_dir_link/new/deeper.txt", escapes("out_dir_link/new/deeper.txt")},
      {"chain1/secret.txt", escapes("chain1/secret.txt")},
      {"sibling_link/secret.txt", escapes("sibling_link/secret.txt")},  // prefix of the name is not enough
      {"base_link/outside/secret.txt", escapes("base_link/outside/secret.txt")},
      {"dangling_out", escapes("dangling_out")},
      {"dangling_dir_out/x.txt", escapes("dangling_dir_out/x.txt")},
      {"dangling_in", escapes("dangling_in")},  // refused too: where it points is not checked
      {"loop1", escapes("loop1")},
      {"loop1/x", escapes("loop1/x")},
      {"", "empty path"},
      {" \t\n", "empty path"},
      {std::string("README.md\0/../../etc/passwd", 27), "path contains a NUL byte"},
  };
  return list;
}

TEST_F(Confinement, EveryFileToolRefusesEveryAttackAndTheOutsideStaysUntouched) {
  auto before = outside_world();
  for (const auto& attack : attacks(root)) {
    EXPECT_EQ(read_file(root.string(), attack.path), ToolResult::failure(attack.message)) << "read " << attack.path;
    EXPECT_EQ(write_file(root.string(), attack.path, "pwned"), ToolResult::failure(attack.message))
        << "write " << attack.path;
    EXPECT_EQ(list_dir(root.string(), attack.path), ToolResult::failure(attack.message)) << "list " << attack.path;
    // Through the dispatcher, as a model's call arrives.
    EXPECT_EQ(dispatch_tool("write_file", json{{"path", attack.path}, {"content", "pwned"}}, root.string()),
              ToolResult::failure(attack.message))
        << "dispatch " << attack.path;
  }
  EXPECT_EQ(outside_world(), before);
  EXPECT_FALSE(fs::exists(base / "outside" / "not_yet.txt"));
  EXPECT_FALSE(fs::exists(base / "outside" / "new_dir"));
  EXPECT_FALSE(fs::exists(root / "not_yet.txt"));
}

TEST_F(Confinement, SearchNeverReadsThroughLinksThatLeaveTheFolder) {
  auto result = search_project(root.string(), "SECRET_TOKEN", std::nullopt);
  EXPECT_EQ(result, ToolResult::success("no matches for \"SECRET_TOKEN\""));
  // A link that stays inside is followed like the file itself.
  write_text(root / "src" / "lib.rs", "pub fn marker_inside() {}\n");
  fs::create_symlink("src/lib.rs", root / "lib_link.rs");
  auto inside = search_project(root.string(), "marker_inside", std::nullopt);
  EXPECT_TRUE(inside.ok);
  EXPECT_NE(inside.output.find("lib_link.rs:1: pub fn marker_inside() {}"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("src/lib.rs:1: pub fn marker_inside() {}"), std::string::npos) << inside.output;
}

TEST_F(Confinement, ProjectFolderDeletedAfterItWasChosen) {
  fs::path gone = base / "gone";
  fs::create_directory(gone);
  fs::remove(gone);
  const std::string message = "project folder is not reachable: No such file or directory";
  EXPECT_EQ(read_file(gone.string(), "README.md"), ToolResult::failure(message));
  EXPECT_EQ(write_file(gone.string(), "new.txt", "x"), ToolResult::failure(message));
  EXPECT_EQ(list_dir(gone.string(), "."), ToolResult::failure(message));
  EXPECT_EQ(search_project(gone.string(), "x", std::nullopt), ToolResult::failure(message));
  EXPECT_FALSE(fs::exists(gone));
  // A project folder that is a file is not a folder to resolve inside.
  EXPECT_EQ(read_file((root / "README.md").string(), "x").output,
            "cannot read x: Not a directory");
}

TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a/b-sibling/c"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
  EXPECT_TRUE(is_within("/", "/etc"));
}

}  // namespace
}  // namespace halvern
