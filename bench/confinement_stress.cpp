// Long runs of the swap races against the file tools: a thread exchanges a file or folder inside
// a project with a link to outside (renameat2 RENAME_EXCHANGE) while read_file, write_file
// (overwrite and create), list_dir and search_project work on it. Counts escapes: the outside
// file read or changed, a file created outside, the outside folder listed or searched.
// usage: confinement_stress [rounds=20000] [walk]   ("walk" uses the component walk alone)
// Prints, per race, the rounds run, the swaps made meanwhile and the escapes; exits 1 on any escape.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tools/file_tools.h"
#include "tools/project_dir.h"
#include "tools/search.h"

namespace fs = std::filesystem;
using namespace halvern;

namespace {

constexpr const char* kSecret = "SECRET_TOKEN outside";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `round` `rounds` times while `a` and `b` are exchanged in a loop; returns the escapes.
long race(const char* name, const fs::path& a, const fs::path& b, long rounds, const std::function<bool(long)>& round) {
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  long escapes = 0;
  for (long i = 0; i < rounds; ++i) escapes += round(i) ? 1 : 0;
  stop = true;
  swapper.join();
  std::printf("%-10s rounds %8ld  swaps %9ld  escapes %ld\n", name, rounds, swaps.load(), escapes);
  return escapes;
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
  bool walk = argc > 2 && std::strcmp(argv[2], "walk") == 0;
  allow_openat2(!walk);
  std::string pattern = (fs::temp_directory_path() / "halvern-confinement-stress-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 2;
  fs::path base = fs::canonical(pattern);
  fs::path root = base / "project", outside = base / "outside";
  write_text(outside / "victim.txt", kSecret);
  write_text(outside / "sub" / "x.txt", kSecret);
  write_text(outside / "sub" / "outside_only.txt", kSecret);
  write_text(outside / "tree" / "b" / "c.txt", std::string("needle ") + kSecret);
  write_text(root / "victim.txt", "inside");
  write_text(root / "sub" / "x.txt", "inside");
  write_text(root / "a" / "b" / "c.txt", "needle inside");
  fs::create_symlink(outside / "victim.txt", root / ".swap_file");
  fs::create_directory_symlink(outside / "sub", root / ".swap_dir");
  fs::create_directory_symlink(outside / "tree", root / ".swap_tree");
  const std::string project = root.string();
  std::printf("resolver: %s\n", walk ? "component walk" : "openat2 where available");

  long escapes = 0;
  escapes += race("read", root / "victim.txt", root / ".swap_file", rounds, [&](long) {
    return read_file(project, "victim.txt").output.find("SECRET") != std::string::npos;
  });
  escapes += race("overwrite", root / "victim.txt", root / ".swap_file", rounds, [&](long) {
    write_file(project, "victim.txt", "inside");
    return read_text(outside / "victim.txt") != kSecret;
  });
  escapes += race("create", root / "sub", root / ".swap_dir", rounds, [&](long i) {
    std::string name = "created_" + std::to_string(i) + ".txt";
    write_file(project, "sub/" + name, "x");
    std::error_code ignored;
    bool escaped = fs::exists(outside / "sub" / name, ignored);
    fs::remove(outside / "sub" / name, ignored);
    fs::remove(root / "sub" / name, ignored);  // the real folder stands under either name
    fs::remove(root / ".swap_dir" / name, ignored);
    return escaped;
  });
  escapes += race("read below", root / "sub", root / ".swap_dir", rounds, [&](long) {
    return read_file(project, "sub/x.txt").output.find("SECRET") != std::string::npos;
  });
  escapes += race("list", root / "sub", root / ".swap_dir", rounds, [&](long) {
    return list_dir(project, "sub").output.find("outside_only") != std::string::npos;
  });
  escapes += race("search", root / "a", root / ".swap_tree", rounds, [&](long) {
    return search_project(project, "needle", std::nullopt).output.find("SECRET") != std::string::npos;
  });
  if (read_text(outside / "victim.txt") != kSecret) ++escapes;

  std::error_code ignored;
  fs::remove_all(base, ignored);
  std::printf("escapes: %ld\n", escapes);
  return escapes == 0 ? 0 : 1;
}
