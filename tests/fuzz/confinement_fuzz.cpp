// Confinement of tool paths, over a small fixed tree with links that stay inside the project, leave
// it, lead nowhere or loop. Input: a byte choosing how the project folder is named (canonical,
// with a trailing slash, through a link, not normalized), then the path. Whatever the path, the
// answer is a path inside the project folder or a refusal: a path that exists names something
// inside once every link is followed, and a missing one is reached through no link that leads
// nowhere. A path of plain names only, through no link, is never refused. The tools' own
// resolution (openat2 where the kernel has it) agrees with the component walk: the same refusal,
// or the same object reached with the same names missing after it.

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "fuzz_support.h"
#include "tools/confinement.h"
#include "tools/project_dir.h"

namespace {

using namespace halvern;
namespace fs = std::filesystem;

struct Tree {
  fs::path base;
  fs::path project;  // canonical
  std::vector<std::string> roots;
};

void remove_tree();

const Tree& tree() {
  static const Tree made = [] {
    Tree t;
    std::string pattern = (fs::temp_directory_path() / "halvern-confinement-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    t.base = fs::canonical(pattern);
    t.project = t.base / "project";
    fs::create_directories(t.project / "dir" / "sub");
    fs::create_directories(t.base / "outside" / "inner");
    std::ofstream(t.base / "outside" / "secret") << "outside";
    std::ofstream(t.project / "file.txt") << "inside";
    std::ofstream(t.project / "dir" / "nested.txt") << "inside";
    auto link = [&](const fs::path& target, const fs::path& at) { fs::create_symlink(target, t.project / at); };
    link("dir", "link_in");
    link(t.project / "dir", "link_abs_in");
    link("../outside", "link_out");
    link(t.base / "outside", "link_abs_out");
    link(".", "link_root");
    link("..", "link_parent");
    link("..", "dir/link_up");
    link("../..", "dir/link_up2");
    link("missing_target", "dangling");
    link("../nowhere", "dangling_out");
    link("loop", "loop");
    link("loop_b", "loop_a");
    link("loop_a", "loop_b");
    link("../outside/secret", "file_link_out");
    link("file.txt", "file_link_in");
    link("link_in", "chain");
    link("../../../outside", "dir/sub/deep_out");
    link("/", "link_slash");
    fs::create_symlink("project", t.base / "project_alias");
    t.roots = {t.project.string(), t.project.string() + "/", (t.base / "project_alias").string(),
               t.project.string() + "/./dir/..", (t.base / "project_alias").string() + "/dir/.."};
    std::atexit(remove_tree);
    return t;
  }();
  return made;
}

void remove_tree() {
  std::error_code ignored;
  fs::remove_all(tree().base, ignored);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool inside(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

void check_accepted(const fs::path& project, const fs::path& result) {
  FUZZ_CHECK(result.is_absolute() && inside(project, result), "{} is not inside the project", result.native());
  for (const auto& name : result) FUZZ_CHECK(name != "." && name != "..", "{} is not normal", result.native());
  // The nearest existing ancestor (or the path itself) is inside once resolved, and the name after
  // it is no link: the missing rest is created where it says.
  fs::path existing = result;
  fs::path next;
  while (!path_exists(existing)) {
    FUZZ_CHECK(existing != project, "the project folder vanished");
    next = existing;
    existing = existing.parent_path();
  }
  char* real = ::realpath(existing.c_str(), nullptr);
  if (real) {
    fs::path resolved(real);
    std::free(real);
    FUZZ_CHECK(inside(project, resolved), "{} leads to {}", result.native(), resolved.native());
  }
  if (!next.empty()) FUZZ_CHECK(!is_link(next), "{} passes through the dangling link {}", result.native(), next.native());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const Tree& t = tree();
  const std::string& root = t.roots[fuzz::take_byte(input) % t.roots.size()];
  std::string_view path = input;

  auto result = resolve_in_project(root, path);
  if (result) {
    check_accepted(t.project, *result);
  } else if (result.error().kind == PathError::Kind::escapes) {
    FUZZ_CHECK(result.error().text == path, "the refusal does not quote the path as given");
  } else {
    const std::string& message = result.error().text;
    FUZZ_CHECK(message == "empty path" || message == "path contains a NUL byte", "unexpected refusal: {}", message);
  }

  if (auto project = ProjectDir::open(root)) {
    auto quick = project->resolve(path, Resolver::automatic);
    auto walked = project->resolve(path, Resolver::component_walk);
    FUZZ_CHECK(quick.has_value() == walked.has_value(), "the resolvers disagree on whether {} is refused",
               std::string(path));
    if (quick) {
      FUZZ_CHECK(quick->found_status.st_ino == walked->found_status.st_ino &&
                     quick->found_status.st_dev == walked->found_status.st_dev && quick->missing == walked->missing,
                 "the resolvers reach different places for {}", std::string(path));
    } else {
      FUZZ_CHECK(quick.error().message() == walked.error().message(), "the resolvers refuse {} differently",
                 std::string(path));
    }
  }

  // Plain names only, through no link, relative: accepted, as the names say.
  if (path.find('\0') != std::string_view::npos || path.starts_with('/') || trim_unicode(path).empty()) return 0;
  std::vector<std::string> names = names_of(path);
  if (names.empty()) return 0;
  fs::path expected = t.project;
  for (const std::string& name : names) {
    if (name == ".." || is_link(expected / name)) return 0;
    expected /= name;
  }
  if (expected.native().size() >= PATH_MAX) return 0;
  FUZZ_CHECK(result.has_value(), "refused {}: {}", std::string(path), result.error().message());
  FUZZ_CHECK(*result == expected, "{} resolved to {}", std::string(path), result->native());
  return 0;
}
