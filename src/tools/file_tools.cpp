#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/data_dir.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "tools/project_dir.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Makes the folders `resolution` lacks below what it found, one by one on descriptors, and
// returns the folder in which its last missing name is to be created. A folder that appears
// between two steps is used only if it is a real folder, never a link.
std::expected<UniqueFd, std::string> create_missing_folders(Resolution& resolution) {
  fs::path parent = resolution.path.parent_path();
  auto failure = [&](int error_number) {
    return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), system_error_text(error_number)));
  };
  UniqueFd folder = std::move(resolution.found);
  bool is_folder = S_ISDIR(resolution.found_status.st_mode);
  for (size_t i = 0; i + 1 < resolution.missing.size(); ++i) {
    if (!is_folder) return failure(ENOTDIR);
    const char* name = resolution.missing[i].c_str();
    if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) return failure(errno);
    UniqueFd next(::openat(folder.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failure(errno);
    folder = std::move(next);
    is_folder = true;
  }
  if (!is_folder) return failure(ENOTDIR);
  return folder;
}

}  // namespace

size_t count_lines(std::string_view content) {
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++lines;
  return lines;
}

std::string list_dir_line(bool is_dir, uint64_t size, std::string_view name) {
  return fmt::format("{:<4}  {:>9}  {}", is_dir ? "dir" : "file", size, name);
}

ToolResult read_file(const std::string& project_root, const std::string& path) {
  auto resolved = resolve_beneath(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());
  if (!resolved->exists()) {
    return ToolResult::failure(fmt::format("cannot read {}: {}", path, system_error_text(resolved->error)));
  }
  auto kind_failure = [&](const struct stat& st) -> std::optional<ToolResult> {
    if (S_ISDIR(st.st_mode)) return ToolResult::failure(fmt::format("{} is a directory \u2014 use list_dir", path));
    // A device, FIFO or socket holds no text and opening one may act on it or wait for a peer.
    if (!S_ISREG(st.st_mode)) return ToolResult::failure(fmt::format("cannot read {}: not a regular file", path));
    return std::nullopt;
  };
  if (auto failure = kind_failure(resolved->found_status)) return *failure;

  // O_NONBLOCK: should the name have become a FIFO since, the open does not wait for a writer.
  UniqueFd fd(open_found(*resolved, O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return ToolResult::failure(fmt::format("cannot open {}: {}", path, system_error_text(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return ToolResult::failure(fmt::format("cannot read {}: {}", path, system_error_text(errno)));
  }
  if (auto failure = kind_failure(st)) return *failure;

  std::string bytes(kReadFileLimit, '\0');
  size_t have = 0;
  while (have < kReadFileLimit) {
    ssize_t n = ::read(fd.get(), bytes.data() + have, kReadFileLimit - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return ToolResult::failure(fmt::format("cannot read {}: {}", path, system_error_text(errno)));
    }
  }
  bytes.resize(have);
  std::string text = decode_utf8_lossy(bytes);
  if (static_cast<uint64_t>(st.st_size) > kReadFileLimit) {
    return ToolResult::success(
        fmt::format("{}\n\n[truncated: file is {} bytes, showing the first {}]", text, st.st_size, kReadFileLimit));
  }
  return ToolResult::success(std::move(text));
}

ToolResult write_file(const std::string& project_root, const std::string& path, const std::string& content) {
  auto resolved = resolve_beneath(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());
  auto write_failure = [&](int error_number) {
    return ToolResult::failure(fmt::format("cannot write {}: {}", path, system_error_text(error_number)));
  };

  UniqueFd folder;
  std::string name;
  std::optional<struct stat> existing;
  if (resolved->exists()) {
    const struct stat& st = resolved->found_status;
    if (S_ISDIR(st.st_mode)) return write_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return ToolResult::failure(fmt::format("cannot write {}: not a regular file", path));
    // Opening for writing (never truncating, never writing) asks the file's own permission, so a
    // read-only file stays as refused as it was before writes went through a rename.
    UniqueFd probe(open_found(*resolved, O_WRONLY | O_NONBLOCK));
    if (!probe.valid()) return write_failure(errno);
    struct stat current;
    if (::fstat(probe.get(), &current) != 0) return write_failure(errno);
    if (!S_ISREG(current.st_mode)) return ToolResult::failure(fmt::format("cannot write {}: not a regular file", path));
    existing = current;
    folder = std::move(resolved->parent);
    name = resolved->name;
  } else {
    auto created = create_missing_folders(*resolved);
    if (!created) return ToolResult::failure(created.error());
    folder = std::move(*created);
    name = resolved->missing.back();
  }

  // The new contents go to a fresh file beside the target, renamed over it: the name is
  // replaced, never the inode behind it, so a hard link to a file outside the project leaves
  // that file as it was, and a reader never sees half a file.
  std::string temp = fmt::format(".halvern-{}.tmp", new_uuid_v4().substr(0, 8));
  if (int error = replace_file_at(folder.get(), name, temp, content, existing ? &*existing : nullptr)) {
    return write_failure(error);
  }
  return ToolResult::success(fmt::format("wrote {} ({} bytes, {} lines)", path, content.size(), count_lines(content)));
}

ToolResult list_dir(const std::string& project_root, const std::string& path) {
  auto resolved = resolve_beneath(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());
  if (!resolved->exists()) {
    return ToolResult::failure(fmt::format("cannot list {}: {}", path, system_error_text(resolved->error)));
  }

  // "." below the held descriptor opens that very folder for reading; anything else fails with
  // "Not a directory".
  UniqueFd dir_fd(::openat(resolved->found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return ToolResult::failure(fmt::format("cannot list {}: {}", path, system_error_text(errno)));
  UniqueDir dir(::fdopendir(dir_fd.get()));
  if (!dir) return ToolResult::failure(fmt::format("cannot list {}: {}", path, system_error_text(errno)));
  dir_fd.release();  // now owned by `dir`

  std::vector<std::string> lines;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return ToolResult::failure(system_error_text(errno));
      break;
    }
    std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    if (lines.size() >= kListDirLimit) {
      lines.push_back(fmt::format("[truncated at {} entries]", kListDirLimit));
      break;
    }
    if (raw_name.size() > 1 && raw_name.starts_with('.')) continue;
    std::string name = decode_utf8_lossy(raw_name);
    struct stat st;
    bool is_dir = false;
    uint64_t size = 0;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      size = static_cast<uint64_t>(st.st_size);
    }
    lines.push_back(list_dir_line(is_dir, size, name));
  }

  if (lines.empty()) return ToolResult::success(fmt::format("{} is empty", path));
  std::sort(lines.begin(), lines.end());
  std::string output;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) output += '\n';
    output += lines[i];
  }
  return ToolResult::success(std::move(output));
}

}  // namespace halvern
