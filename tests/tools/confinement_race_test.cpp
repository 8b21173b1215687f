// Races against the file tools: another thread swaps a file or a folder inside the project for a
// link to outside, over and over, while a tool works on the same path. Each race runs a bounded
// number of rounds (bench/confinement_stress runs them longer) and no round may escape: the
// outside file is never read, changed or created, and the outside folder never listed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/project_dir.h"
#include "tools/search.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr int kRounds = 1000;
constexpr auto kTimeLimit = std::chrono::seconds(3);
constexpr const char* kSecret = "SECRET_TOKEN outside";

// Exchanges two names atomically in a loop until stopped: the real object and a link stand in
// turn at the name the tool uses.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b) : m_a(a), m_b(b), m_thread([this] { run(); }) {}
  ~Swapper() {
    m_stop = true;
    m_thread.join();
  }
  long swaps() const { return m_swaps; }

 private:
  void run() {
    while (!m_stop) {
      if (::syscall(SYS_renameat2, AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0) ++m_swaps;
    }
  }
  fs::path m_a, m_b;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_swaps{0};
  std::thread m_thread;
};

class ConfinementRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    allow_openat2(GetParam());
    base = fs::canonical(dir.path());
    root = base / "project";
    outside = base / "outside";
    write_text(outside / "victim.txt", kSecret);
    write_text(outside / "sub" / "x.txt", kSecret);
    write_text(outside / "sub" / "outside_only.txt", kSecret);
    write_text(root / "victim.txt", "inside");
    write_text(root / "sub" / "x.txt", "inside");
    write_text(root / "sub" / "inside_only.txt", "inside");
  }
  void TearDown() override { allow_openat2(true); }

  // Runs `round` until kRounds rounds or kTimeLimit, while `a` and `b` are swapped.
  void race(const fs::path& a, const fs::path& b, const std::function<void(int)>& round) {
    Swapper swapper(a, b);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds && std::chrono::steady_clock::now() - start < kTimeLimit; ++i) {
      round(i);
      if (HasFailure()) break;
    }
  }

  std::string root_string() const { return root.string(); }

  testing::TempDir dir;
  fs::path base, root, outside;
};

// The file itself is swapped for a link to the outside file.
TEST_P(ConfinementRace, ReadAndOverwriteOfASwappedFile) {
  fs::create_symlink(outside / "victim.txt", root / ".swap_file");
  race(root / "victim.txt", root / ".swap_file", [&](int i) {
    auto read = read_file(root_string(), "victim.txt");
    EXPECT_EQ(read.output.find("SECRET"), std::string::npos) << "round " << i << " read the outside file";
    write_file(root_string(), "victim.txt", "inside");
    EXPECT_EQ(read_text(outside / "victim.txt"), kSecret) << "round " << i << " overwrote the outside file";
  });
  EXPECT_EQ(read_text(outside / "victim.txt"), kSecret);
}

// A folder on the way is swapped for a link to the outside folder: reads below it, files created
// in it and its listing must all stay inside.
TEST_P(ConfinementRace, ReadCreateAndListThroughASwappedFolder) {
  fs::create_directory_symlink(outside / "sub", root / ".swap_dir");
  race(root / "sub", root / ".swap_dir", [&](int i) {
    auto read = read_file(root_string(), "sub/x.txt");
    EXPECT_EQ(read.output.find("SECRET"), std::string::npos) << "round " << i << " read through the link";
    std::string created = "created_" + std::to_string(i) + ".txt";
    write_file(root_string(), "sub/" + created, "x");
    write_file(root_string(), "sub/deeper_" + std::to_string(i) + "/new.txt", "x");
    auto listed = list_dir(root_string(), "sub");
    EXPECT_EQ(listed.output.find("outside_only"), std::string::npos) << "round " << i << " listed the outside folder";
  });
  // Nothing was ever created outside.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside / "sub")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"outside_only.txt", "x.txt"}));
  EXPECT_EQ(read_text(outside / "sub" / "x.txt"), kSecret);
}

// search_project walks into a folder that is swapped for a link to an outside tree of the same shape.
TEST_P(ConfinementRace, SearchThroughASwappedFolder) {
  write_text(root / "a" / "b" / "c.txt", "needle inside");
  write_text(outside / "tree" / "b" / "c.txt", std::string("needle ") + kSecret);
  fs::create_directory_symlink(outside / "tree", root / ".swap_tree");
  race(root / "a", root / ".swap_tree", [&](int i) {
    auto found = search_project(root_string(), "needle", std::nullopt);
    EXPECT_EQ(found.output.find("SECRET"), std::string::npos) << "round " << i << " searched outside: " << found.output;
  });
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinementRace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "component_walk"; });

}  // namespace
}  // namespace halvern
