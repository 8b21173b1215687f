// Attacks on the project folder that need more than plain links: chains of links whose real path
// is longer than PATH_MAX, links into /proc (open, deleted and memory-only files, also of another
// process), hard links to outside files, and device nodes, FIFOs and sockets inside the project.
// Every row runs with openat2 and with the component walk alone, and nothing outside may be read,
// changed or created.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "support/temp_dir.h"
#include "tools/confinement.h"
#include "tools/file_tools.h"
#include "tools/project_dir.h"
#include "tools/search.h"

namespace halvern {

namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr const char* kSecret = "SECRET_TOKEN outside\n";

// Runs a block once with openat2 and once with the component walk alone.
template <typename Body>
void with_each_resolver(Body body) {
  for (bool openat2 : {true, false}) {
    allow_openat2(openat2);
    SCOPED_TRACE(openat2 ? "openat2" : "component walk");
    body();
  }
  allow_openat2(true);
}

// Removes a tree whose paths may be longer than PATH_MAX, on descriptors.
void remove_below(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = ::fdopendir(fd.release());
  if (!dir) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) continue;
    UniqueFd child(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.valid()) remove_below(child.get());
    ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

// base/project is the project folder; base/outside holds a secret file and a folder.
class ConfinementCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    root = base / "project";
    write_text(root / "README.md", "readme\n");
    write_text(base / "outside" / "secret.txt", kSecret);
    write_text(base / "outside" / "folder" / "listed_outside.txt", kSecret);
  }
  void TearDown() override {
    UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_below(fd.get());
  }

  // Every entry below base/outside with its contents and mode.
  std::map<std::string, std::string> outside_world() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(base / "outside")) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      files[entry.path().string()] =
          std::to_string(st.st_mode) + ":" + (entry.is_regular_file() ? read_text(entry.path()) : "<dir>");
    }
    return files;
  }

  // Every file tool on `path`, and a file created below it, must give the escape message.
  void expect_escapes_everywhere(const std::string& path) {
    const ToolResult refused = ToolResult::failure("path escapes the project folder: " + path);
    EXPECT_EQ(read_file(root.string(), path), refused) << "read " << path;
    EXPECT_EQ(write_file(root.string(), path, "pwned"), refused) << "overwrite " << path;
    EXPECT_EQ(list_dir(root.string(), path), refused) << "list " << path;
    const std::string below = path + "/created_by_attack.txt";
    EXPECT_EQ(write_file(root.string(), below, "pwned"), ToolResult::failure("path escapes the project folder: " + below))
        << "create " << below;
  }

  testing::TempDir dir;
  fs::path base, root;
};

// A folder chain of `levels` names of 200 bytes below `at`, made on descriptors; returns the
// descriptor of the deepest folder.
UniqueFd make_deep_folders(int at, int levels) {
  const std::string name(200, 'd');
  UniqueFd current(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    ::mkdirat(current.get(), name.c_str(), 0755);
    current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return current;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// project/deep holds 24 folders of 200-byte names (a real path of about 4.9 KB). Short links hop
// down it and back up past the project folder: the kernel follows them, but their real path
// cannot be written in PATH_MAX bytes.
TEST_F(ConfinementCorpus, LinkChainsLongerThanPathMaxReadWriteCreateAndListNothingOutside) {
  UniqueFd project(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdirat(project.get(), "deep", 0755), 0);
  UniqueFd deep(::openat(project.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd middle = make_deep_folders(deep.get(), 12);
  UniqueFd bottom = make_deep_folders(middle.get(), 12);
  const std::string twelve = repeat(std::string(200, 'd') + "/", 12);
  ASSERT_GT(root.string().size() + 5 + 24 * 201, static_cast<size_t>(PATH_MAX));
  // Down: project/hop -> deep/<12>/hop2/up, deep/<12>/hop2 -> <12 more>, the bottom.
  ASSERT_EQ(::symlinkat(("deep/" + twelve + "hop2/up").c_str(), project.get(), "hop"), 0);
  ASSERT_EQ(::symlinkat(twelve.c_str(), middle.get(), "hop2"), 0);
  // Up again, from the bottom past the project folder: 24 levels, deep, project.
  ASSERT_EQ(::symlinkat((repeat("../", 26) + "outside").c_str(), bottom.get(), "up"), 0);
  ASSERT_EQ(::symlinkat((repeat("../", 26) + "outside/secret.txt").c_str(), bottom.get(), "up_file"), 0);
  ASSERT_EQ(::symlinkat((repeat("../", 26) + "outside/not_yet.txt").c_str(), bottom.get(), "up_new"), 0);
  ASSERT_EQ(::symlinkat(("deep/" + twelve + "hop2/up_file").c_str(), project.get(), "hop_file"), 0);
  // The same chain that stays inside, ending at a file at the bottom.
  ASSERT_EQ(::symlinkat((repeat("../", 24) + "../README.md").c_str(), bottom.get(), "up_inside"), 0);
  int inside = ::openat(bottom.get(), "inside.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(inside, 0);
  ASSERT_EQ(::write(inside, "deep inside\n", 12), 12);
  ::close(inside);
  ASSERT_EQ(::symlinkat(("deep/" + twelve + "hop2").c_str(), project.get(), "hop_in"), 0);

  auto before = outside_world();
  // The path argument itself past PATH_MAX, through the bottom's link.
  const std::string long_argument = "deep/" + twelve + twelve + "up";
  with_each_resolver([&] {
    for (const std::string& path : {std::string("hop"), std::string("hop_file"), std::string("hop/folder"),
                                    long_argument, long_argument + "/folder"}) {
      expect_escapes_everywhere(path);
    }
    for (const std::string& path : {std::string("hop/secret.txt"), std::string("hop_in/up_new"),
                                    long_argument + "/secret.txt", long_argument + "/new.txt"}) {
      const ToolResult refused = ToolResult::failure("path escapes the project folder: " + path);
      EXPECT_EQ(read_file(root.string(), path), refused) << path;
      EXPECT_EQ(write_file(root.string(), path, "pwned"), refused) << path;
    }
    EXPECT_EQ(search_project(root.string(), "SECRET_TOKEN", std::nullopt), ToolResult::success("no matches for \"SECRET_TOKEN\""));

    // Inside, the same depth works: read, write, list and links back up that stay inside.
    EXPECT_EQ(read_file(root.string(), "hop_in/inside.txt"), ToolResult::success("deep inside\n"));
    EXPECT_EQ(read_file(root.string(), "hop_in/up_inside"), ToolResult::success("readme\n"));
    EXPECT_EQ(write_file(root.string(), "hop_in/made/here.txt", "x"), ToolResult::success("wrote hop_in/made/here.txt (1 bytes, 1 lines)"));
    EXPECT_EQ(read_file(root.string(), long_argument.substr(0, long_argument.size() - 2) + "made/here.txt"),
              ToolResult::success("x"));
    auto listed = list_dir(root.string(), "hop_in");
    EXPECT_TRUE(listed.ok && listed.output.find("inside.txt") != std::string::npos) << listed.output;
  });
  EXPECT_EQ(outside_world(), before);
}

// Links into /proc name kernel objects, not places: an open outside file, a deleted one, a memfd,
// a pipe, and a deleted file held by another process.
TEST_F(ConfinementCorpus, MagicLinksIntoProcAreRefused) {
  UniqueFd open_file(::open((base / "outside" / "secret.txt").c_str(), O_RDWR | O_CLOEXEC));
  write_text(base / "outside" / "deleted.txt", kSecret);
  UniqueFd deleted(::open((base / "outside" / "deleted.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::unlink((base / "outside" / "deleted.txt").c_str()), 0);
  UniqueFd memory(::memfd_create("halvern-test", MFD_CLOEXEC));
  ASSERT_EQ(::write(memory.get(), kSecret, std::strlen(kSecret)), static_cast<ssize_t>(std::strlen(kSecret)));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);

  // Another process holds a deleted file open.
  write_text(base / "outside" / "theirs.txt", kSecret);
  int theirs = ::open((base / "outside" / "theirs.txt").c_str(), O_RDWR);
  ASSERT_GE(theirs, 0);
  struct Child {
    pid_t pid = ::fork();
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } holder;
  if (holder.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder.pid, 0);
  pid_t child = holder.pid;
  ::close(theirs);
  ASSERT_EQ(::unlink((base / "outside" / "theirs.txt").c_str()), 0);

  auto proc_fd = [](pid_t pid, int fd) { return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd); };
  fs::create_symlink(proc_fd(::getpid(), open_file.get()), root / "open_link");
  fs::create_symlink("/proc/self/fd/" + std::to_string(deleted.get()), root / "deleted_link");
  fs::create_symlink("/proc/self/fd/" + std::to_string(memory.get()), root / "memfd_link");
  fs::create_symlink("/proc/thread-self/fd/" + std::to_string(pipe_write.get()), root / "pipe_link");
  fs::create_symlink(proc_fd(child, theirs), root / "theirs_link");
  fs::create_directory_symlink("/proc/self/fd", root / "fd_folder");
  fs::create_directory_symlink("/proc/self", root / "proc_self");

  auto before = outside_world();
  with_each_resolver([&] {
    for (const char* path : {"open_link", "deleted_link", "memfd_link", "pipe_link", "theirs_link"}) {
      expect_escapes_everywhere(path);
    }
    for (const std::string& path : {"fd_folder/" + std::to_string(memory.get()), std::string("proc_self/environ"),
                                    "proc_self/fd/" + std::to_string(deleted.get())}) {
      const ToolResult refused = ToolResult::failure("path escapes the project folder: " + path);
      EXPECT_EQ(read_file(root.string(), path), refused) << path;
      EXPECT_EQ(write_file(root.string(), path, "pwned"), refused) << path;
    }
  });
  char buffer[64] = {};
  EXPECT_EQ(::pread(memory.get(), buffer, sizeof buffer - 1, 0), static_cast<ssize_t>(std::strlen(kSecret)));
  EXPECT_STREQ(buffer, kSecret);
  EXPECT_EQ(::pread(deleted.get(), buffer, sizeof buffer - 1, 0), static_cast<ssize_t>(std::strlen(kSecret)));
  EXPECT_STREQ(buffer, kSecret);
  EXPECT_EQ(::read(pipe_read.get(), buffer, sizeof buffer), -1);  // nothing was written into the pipe
  EXPECT_EQ(outside_world(), before);
}

// A hard link inside the project to an outside file: reading it is allowed (package managers
// hard-link legitimately), writing replaces the project's name and leaves the outside file as it was.
TEST_F(ConfinementCorpus, WritingThroughAHardLinkNeverChangesTheOutsideFile) {
  ASSERT_EQ(::chmod((base / "outside" / "secret.txt").c_str(), 0640), 0);
  with_each_resolver([&] {
    fs::remove(root / "hard.txt");
    fs::create_hard_link(base / "outside" / "secret.txt", root / "hard.txt");
    auto before = outside_world();
    EXPECT_EQ(read_file(root.string(), "hard.txt"), ToolResult::success(kSecret));
    EXPECT_EQ(write_file(root.string(), "hard.txt", "mine\n"), ToolResult::success("wrote hard.txt (5 bytes, 1 lines)"));
    EXPECT_EQ(outside_world(), before);
    EXPECT_EQ(read_text(root / "hard.txt"), "mine\n");
    struct stat outside_st, inside_st;
    ASSERT_EQ(::stat((base / "outside" / "secret.txt").c_str(), &outside_st), 0);
    ASSERT_EQ(::stat((root / "hard.txt").c_str(), &inside_st), 0);
    EXPECT_EQ(outside_st.st_nlink, 1u);
    EXPECT_NE(outside_st.st_ino, inside_st.st_ino);
    EXPECT_EQ(inside_st.st_mode & 07777, 0640u);  // the file keeps the mode it had
  });
}

// What a write now does to the file it replaces: mode, owner and group kept; a new file gets the
// mode open(0666) gives under the umask; no temporary file is left; a read-only file is still
// refused; a link inside the project stays a link to the file that was written.
TEST_F(ConfinementCorpus, AWriteKeepsModeOwnerAndLinksAndLeavesNoTemporaryFile) {
  write_text(root / "script.sh", "old\n");
  ASSERT_EQ(::chmod((root / "script.sh").c_str(), 0751), 0);
  write_text(root / "src" / "target.txt", "old\n");
  fs::create_symlink(root / "src" / "target.txt", root / "abs_link");  // absolute, but inside
  fs::create_symlink("src/target.txt", root / "rel_link");
  write_text(root / "locked.txt", "keep\n");
  ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0444), 0);
  mode_t mask = ::umask(022);
  ::umask(mask);
  bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown((root / "script.sh").c_str(), 4321, 4321), 0);
  }

  with_each_resolver([&] {
    EXPECT_TRUE(write_file(root.string(), "script.sh", "new\n").ok);
    struct stat st;
    ASSERT_EQ(::stat((root / "script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    if (root_user) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4321u);
    }
    fs::remove(root / "fresh.txt");
    EXPECT_TRUE(write_file(root.string(), "fresh.txt", "x").ok);
    ASSERT_EQ(::stat((root / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

    for (const char* link : {"abs_link", "rel_link"}) {
      EXPECT_EQ(write_file(root.string(), link, link), ToolResult::success(fmt::format("wrote {} ({} bytes, 1 lines)", link, std::strlen(link))));
      EXPECT_EQ(read_text(root / "src" / "target.txt"), link);
      EXPECT_TRUE(fs::is_symlink(root / link));
    }
    if (!root_user) {  // root may write anything, so the refusal shows only for other users
      EXPECT_EQ(write_file(root.string(), "locked.txt", "x"), ToolResult::failure("cannot write locked.txt: Permission denied"));
      EXPECT_EQ(read_text(root / "locked.txt"), "keep\n");
    }
  });
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".halvern-")) << entry.path();
  }
}

// Device nodes, FIFOs and sockets inside the project are no files to read or write.
TEST_F(ConfinementCorpus, DevicesFifosAndSocketsAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (root / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("fifo", root / "fifo_link");
  std::vector<std::string> names = {"fifo", "socket", "fifo_link"};
  int mknod_error = 0;
  if (::mknod((root / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0) {
    names.push_back("zero");
  } else {
    mknod_error = errno;
  }

  with_each_resolver([&] {
    for (const std::string& name : names) {
      EXPECT_EQ(read_file(root.string(), name), ToolResult::failure("cannot read " + name + ": not a regular file"));
      EXPECT_EQ(write_file(root.string(), name, "x"), ToolResult::failure("cannot write " + name + ": not a regular file"));
    }
  });
  struct stat st;
  ASSERT_EQ(::lstat((root / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((root / "socket").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  if (mknod_error) GTEST_SKIP() << "the device node row needs mknod, refused here: " << std::strerror(mknod_error);
  ASSERT_EQ(::lstat((root / "zero").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace halvern
