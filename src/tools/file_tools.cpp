#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "tools/confinement.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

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
  auto resolved = resolve_in_project(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());

  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) {
    return ToolResult::failure(fmt::format("cannot read {}: {}", path, system_error_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) return ToolResult::failure(fmt::format("{} is a directory \u2014 use list_dir", path));

  // O_NONBLOCK: a FIFO in the project must not hold the call until some writer appears.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return ToolResult::failure(fmt::format("cannot open {}: {}", path, system_error_text(errno)));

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
  auto resolved = resolve_in_project(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());

  fs::path parent = resolved->parent_path();
  if (!parent.empty()) {
    if (auto created = create_dir_all(parent); !created) return ToolResult::failure(created.error());
  }

  // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one.
  UniqueFd fd(::open(resolved->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return ToolResult::failure(fmt::format("cannot write {}: {}", path, system_error_text(errno)));
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ToolResult::failure(fmt::format("cannot write {}: {}", path, system_error_text(errno)));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    return ToolResult::failure(fmt::format("cannot write {}: {}", path, system_error_text(errno)));
  }
  return ToolResult::success(fmt::format("wrote {} ({} bytes, {} lines)", path, content.size(), count_lines(content)));
}

ToolResult list_dir(const std::string& project_root, const std::string& path) {
  auto resolved = resolve_in_project(project_root, path);
  if (!resolved) return ToolResult::failure(resolved.error().message());

  UniqueFd dir_fd(::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
