#include "tools/project_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "core/text.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_openat2_allowed{true};
// Cleared for good once the kernel (or a seccomp filter) says openat2 is not there.
std::atomic<bool> g_openat2_present{true};

std::unexpected<PathError> escapes(std::string_view path) {
  return std::unexpected(PathError{PathError::Kind::escapes, std::string(path)});
}

std::unexpected<PathError> not_reachable(int error_number) {
  return std::unexpected(PathError{PathError::Kind::other, fmt::format("project folder is not reachable: {}",
                                                                       system_error_text(error_number))});
}

// Every name of a link's target between slashes, "." and ".." kept: they act on the folder
// reached so far, which must be a folder for them to mean anything.
std::vector<std::string> target_names(std::string_view target) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (end > start) names.emplace_back(target.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The text of the link open as `fd` (O_PATH | O_NOFOLLOW), or nothing when it cannot be read
// whole.
std::optional<std::string> read_link(int fd) {
  std::string buffer(PATH_MAX + 1, '\0');
  ssize_t n = ::readlinkat(fd, "", buffer.data(), buffer.size());
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

long call_openat2(int dir_fd, const std::string& path, uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
}

}  // namespace

void allow_openat2(bool allowed) { g_openat2_allowed.store(allowed); }

std::expected<std::vector<std::string_view>, PathError> path_names(std::string_view path) {
  if (trim_unicode(path).empty()) return std::unexpected(PathError{PathError::Kind::other, "empty path"});
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(PathError{PathError::Kind::other, "path contains a NUL byte"});
  }
  if (path.starts_with('/')) return escapes(path);
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (name == "..") return escapes(path);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

std::expected<ProjectDir, PathError> ProjectDir::open(std::string_view root) {
  if (root.find('\0') != std::string_view::npos) return not_reachable(ENOENT);
  auto canonical = canonical_path(fs::path(std::string(root)));
  if (!canonical) {
    return std::unexpected(
        PathError{PathError::Kind::other, fmt::format("project folder is not reachable: {}", canonical.error())});
  }
  // O_NOFOLLOW: the canonical path ends in no link, unless the folder was swapped for one since.
  UniqueFd fd(::open(canonical->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return not_reachable(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return not_reachable(errno);
  if (S_ISLNK(st.st_mode)) return not_reachable(ELOOP);
  return ProjectDir(std::move(fd), std::move(*canonical));
}

std::expected<Resolution, PathError> ProjectDir::resolve(std::string_view path, Resolver resolver) const {
  auto names = path_names(path);
  if (!names) return std::unexpected(names.error());
  return resolve_names(path, *names, resolver);
}

std::expected<Resolution, PathError> ProjectDir::resolve_names(std::string_view path,
                                                               const std::vector<std::string_view>& names,
                                                               Resolver resolver) const {
  if (resolver == Resolver::automatic && g_openat2_allowed.load() && g_openat2_present.load()) {
    if (auto quick = beneath(names)) return std::move(*quick);
  }
  return walk(path, names);
}

// The common case in one kernel lookup: the folder part resolved by openat2 beneath the root,
// the last name looked up without following it. Anything else (a link as the last name, a
// missing folder, an absolute link, a link that leaves, a kernel error) is left to the walk,
// which decides what it means.
std::optional<Resolution> ProjectDir::beneath(const std::vector<std::string_view>& names) const {
  if (names.empty()) return std::nullopt;
  UniqueFd parent;
  if (names.size() == 1) {
    parent.reset(::openat(m_fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    std::string folder;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      if (i) folder += '/';
      folder += names[i];
    }
    long fd = call_openat2(m_fd.get(), folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) g_openat2_present.store(false);
    parent.reset(static_cast<int>(fd));
  }
  if (!parent.valid()) return std::nullopt;

  Resolution result;
  result.path = m_canonical;
  for (auto name : names) result.path /= std::string(name);
  std::string name(names.back());
  UniqueFd found(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.valid()) {
    if (errno != ENOENT) return std::nullopt;
    result.error = ENOENT;
    result.missing.push_back(std::move(name));
    if (::fstat(parent.get(), &result.found_status) != 0) return std::nullopt;
    result.found = std::move(parent);  // the folder's own parent is not needed to create in it
    return result;
  }
  if (::fstat(found.get(), &result.found_status) != 0 || S_ISLNK(result.found_status.st_mode)) return std::nullopt;
  result.found = std::move(found);
  result.parent = std::move(parent);
  result.name = std::move(name);
  return result;
}

std::expected<Resolution, PathError> ProjectDir::walk(std::string_view path,
                                                      const std::vector<std::string_view>& names) const {
  struct Frame {
    UniqueFd fd;
    struct stat status;
    std::string name;
  };
  struct Pending {
    std::string name;
    bool from_link;  // a name of a link's target: failing to find it means the link leads nowhere
  };

  // The folders passed through, the root first: ".." in a link's target goes back to the one
  // before, so it can never climb above the root and needs no path to be re-read.
  std::vector<Frame> stack;
  {
    Frame root{UniqueFd(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0)), {}, ""};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.status) != 0) return not_reachable(errno);
    stack.push_back(std::move(root));
  }
  std::vector<std::string> root_names = target_names(m_canonical.native());

  std::deque<Pending> queue;
  for (auto name : names) queue.push_back({std::string(name), false});
  int links = 0;
  Resolution result;
  while (!queue.empty()) {
    Pending next = std::move(queue.front());
    queue.pop_front();
    Frame& top = stack.back();
    if (next.name == "." || next.name == "..") {  // only ever from a link's target
      if (!S_ISDIR(top.status.st_mode)) return escapes(path);
      if (next.name == "..") {
        if (stack.size() == 1) return escapes(path);
        stack.pop_back();
      }
      continue;
    }
    Frame frame{UniqueFd(::openat(top.fd.get(), next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}, next.name};
    if (!frame.fd.valid() || ::fstat(frame.fd.get(), &frame.status) != 0) {
      if (next.from_link) return escapes(path);
      result.error = errno;
      result.missing.push_back(std::move(next.name));
      for (auto& rest : queue) result.missing.push_back(std::move(rest.name));
      break;
    }
    if (!S_ISLNK(frame.status.st_mode)) {
      stack.push_back(std::move(frame));
      continue;
    }
    if (++links > kMaxLinks) return escapes(path);
    // The link's text is followed here, never by the kernel: a /proc/self/fd/N "magic" link
    // is plain text like any other, and its text names nothing inside the project.
    auto target = read_link(frame.fd.get());
    if (!target || target->empty()) return escapes(path);
    std::vector<std::string> target_parts = target_names(*target);
    size_t skip = 0;
    if (target->starts_with('/')) {
      // An absolute target counts only when it lies inside the canonical root, compared name by
      // name; the rest is then followed from the root descriptor.
      if (target_parts.size() < root_names.size()) return escapes(path);
      for (size_t i = 0; i < root_names.size(); ++i) {
        if (target_parts[i] != root_names[i]) return escapes(path);
      }
      skip = root_names.size();
      stack.resize(1);
    }
    for (size_t i = target_parts.size(); i > skip; --i) queue.push_front({std::move(target_parts[i - 1]), true});
  }

  result.path = m_canonical;
  for (size_t i = 1; i < stack.size(); ++i) result.path /= stack[i].name;
  for (const auto& name : result.missing) result.path /= name;
  result.path_exact = true;
  Frame& last = stack.back();
  result.found_status = last.status;
  result.name = last.name;
  result.found = std::move(last.fd);
  if (stack.size() > 1) result.parent = std::move(stack[stack.size() - 2].fd);
  return result;
}

std::expected<Resolution, PathError> resolve_beneath(std::string_view root, std::string_view path, Resolver resolver) {
  auto names = path_names(path);
  if (!names) return std::unexpected(names.error());
  auto project = ProjectDir::open(root);
  if (!project) return std::unexpected(project.error());
  return project->resolve_names(path, *names, resolver);
}

int open_found(const Resolution& resolution, int flags) {
  if (!resolution.parent.valid()) {
    errno = S_ISDIR(resolution.found_status.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return ::openat(resolution.parent.get(), resolution.name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

}  // namespace halvern
