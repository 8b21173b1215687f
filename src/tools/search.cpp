#include "tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <re2/re2.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "tools/project_dir.h"
#include "tools/line_matcher.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kSkippedNames = {"dist", "build", ".venv", "target", "__pycache__",
                                                          "node_modules"};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool is_skipped_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (auto skipped : kSkippedNames) {
    if (name == skipped) return true;
  }
  return false;
}

// Validity of UTF-8 with runs of ASCII skipped eight bytes at a time; an ASCII byte can never be
// part of a multi-byte character, so the text can be checked piecewise between ASCII bytes.
bool is_valid_utf8_fast(std::string_view text) {
  const char* data = text.data();
  size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    while (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
    if (i >= size) break;
    size_t end = i;
    while (end < size && static_cast<unsigned char>(data[end]) >= 0x80) ++end;
    if (!is_valid_utf8(text.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

class ProjectSearch {
 public:
  ProjectSearch(const ProjectDir& project, const LineMatcher& matcher, const std::optional<std::string>& glob)
      : m_project(project), m_matcher(matcher), m_glob(glob) {}

  std::vector<std::string> run() {
    std::vector<Folder> stack;
    stack.push_back({nullptr, "", "", ""});
    while (!stack.empty()) {
      if (m_files_read >= kSearchFileLimit || m_matches.size() >= kSearchMatchLimit) break;
      Folder folder = std::move(stack.back());
      stack.pop_back();
      read_folder(folder, stack);
    }
    return std::move(m_matches);
  }

 private:
  // A folder waiting on the stack, named in the held folder it was found in: it is opened
  // relative to that descriptor, never by a path from the root, so no folder on the way can be
  // swapped for a link that leads out. A parent's descriptor lives as long as a child still waits.
  struct Folder {
    std::shared_ptr<const UniqueFd> parent;  // none for the project folder itself
    std::string raw_name;                    // its name in `parent`, as bytes
    std::string raw_relative;                // path from the project folder, as bytes
    std::string relative;                    // shown in match lines; empty for the root
  };

  enum class EntryKind { folder, link, regular, special, gone };

  // The entry's own kind, not following a link; from the listing where the file system gives it.
  static EntryKind entry_kind(int dir_fd, const struct dirent& entry, struct stat& st) {
    switch (entry.d_type) {
      case DT_DIR: return EntryKind::folder;
      case DT_LNK: return EntryKind::link;
      case DT_REG: return EntryKind::regular;
      default: break;
    }
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::gone;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    return S_ISREG(st.st_mode) ? EntryKind::regular : EntryKind::special;
  }

  void read_folder(const Folder& folder, std::vector<Folder>& stack) {
    // O_NOFOLLOW: only real folders are put on the stack; one swapped for a link since is not entered.
    UniqueFd fd(folder.parent
                    ? ::openat(folder.parent->get(), folder.raw_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                    : ::openat(m_project.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return;
    UniqueDir dir(::fdopendir(fd.get()));
    if (!dir) return;
    int dir_fd = fd.release();
    std::shared_ptr<const UniqueFd> held;  // this folder, for the subfolders found in it
    for (;;) {
      // Once the matches are all in, nothing more in this folder can change the result.
      if (m_matches.size() >= kSearchMatchLimit) return;
      struct dirent* entry = ::readdir(dir.get());
      if (!entry) return;  // the end, or an error that ends this folder
      std::string_view raw_name = entry->d_name;
      if (raw_name == "." || raw_name == "..") continue;
      std::string name = decode_utf8_lossy(raw_name);
      if (is_skipped_name(name)) continue;
      struct stat st;
      EntryKind kind = entry_kind(dir_fd, *entry, st);
      if (kind == EntryKind::gone) continue;
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      std::string raw_relative =
          folder.raw_relative.empty() ? std::string(raw_name) : folder.raw_relative + "/" + std::string(raw_name);
      if (kind == EntryKind::folder) {
        if (!held) {
          held = std::make_shared<const UniqueFd>(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!held->valid()) return;
        }
        stack.push_back({held, std::string(raw_name), std::move(raw_relative), std::move(relative)});
        continue;
      }
      if (m_glob && !name.ends_with(*m_glob)) continue;
      if (kind == EntryKind::special) {
        // A FIFO, socket or device is counted like any file but never opened: opening one may
        // wait for a peer or act on a device, and none holds a text to search.
        if (static_cast<uint64_t>(st.st_size) <= kSearchFileSizeLimit) ++m_files_read;
        continue;
      }
      if (kind == EntryKind::link) {
        ++m_files_read;  // a link's own size is always within the limit
        // Followed only to a regular file inside the project, resolved and opened on the
        // project's descriptors like a tool's path.
        auto target = m_project.resolve_names(raw_relative, split_names(raw_relative));
        if (!target || !target->exists() || !S_ISREG(target->found_status.st_mode)) continue;
        UniqueFd file(open_found(*target, O_RDONLY | O_NONBLOCK));
        if (file.valid()) search_file(file.get(), relative);
        continue;
      }
      // O_NOFOLLOW: an entry swapped for a link since it was listed is not followed out.
      // O_NONBLOCK: nor does one swapped for a FIFO hold the search.
      UniqueFd file(::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      bool have_status = file.valid() ? ::fstat(file.get(), &st) == 0
                                      : ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!have_status || static_cast<uint64_t>(st.st_size) > kSearchFileSizeLimit) continue;
      ++m_files_read;
      if (file.valid()) search_file(file.get(), relative);
    }
  }

  // The names of a path built from listed entries: never empty, "." or "..".
  static std::vector<std::string_view> split_names(std::string_view path) {
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      names.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }

  // Reads one opened file whole and collects its matching lines; anything but a regular file
  // within the size limit and valid UTF-8 is passed over.
  void search_file(int fd, const std::string& relative) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSearchFileSizeLimit) {
      return;
    }
    m_buffer.resize(kSearchFileSizeLimit + 1);
    size_t have = 0;
    while (have < m_buffer.size()) {
      ssize_t n = ::read(fd, m_buffer.data() + have, m_buffer.size() - have);
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return;
      }
    }
    if (have > kSearchFileSizeLimit) return;  // grew while being read
    std::string_view bytes(m_buffer.data(), have);
    if (!is_valid_utf8_fast(bytes)) return;
    bytes = bytes.substr(0, fold_crlf(m_buffer.data(), have));

    m_matcher.scan(bytes, [&](size_t line_number, std::string_view line) {
      if (m_matches.size() >= kSearchMatchLimit) return false;
      m_matches.push_back(
          fmt::format("{}:{}: {}", relative, line_number, first_chars(trim_unicode(line), kSearchLineChars)));
      return m_matches.size() < kSearchMatchLimit;
    });
  }

  const ProjectDir& m_project;
  const LineMatcher& m_matcher;
  const std::optional<std::string>& m_glob;
  size_t m_files_read = 0;
  std::vector<std::string> m_matches;
  std::vector<char> m_buffer;
};

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string valid = decode_utf8_lossy(text);
  std::string out = "\"";
  const char* p = valid.c_str();
  const char* end = valid.c_str() + valid.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        GUnicodeType type = g_unichar_type(c);
        bool invisible = type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT || type == G_UNICODE_UNASSIGNED ||
                         type == G_UNICODE_PRIVATE_USE || type == G_UNICODE_SURROGATE ||
                         type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR ||
                         (type == G_UNICODE_SPACE_SEPARATOR && c != ' ');
        if (invisible) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(p, next);
        }
      }
    }
    p = next;
  }
  out += '"';
  return out;
}

ToolResult search_project(const std::string& project_root, const std::string& pattern,
                          const std::optional<std::string>& glob) {
  auto project = ProjectDir::open(project_root);
  if (!project) return ToolResult::failure(project.error().message());
  if (trim_unicode(pattern).empty()) return ToolResult::failure("pattern is empty");

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_max_mem(kSearchRegexMaxMem);
  options.set_log_errors(false);
  RE2 expression(pattern, options);
  if (!expression.ok()) return ToolResult::failure(fmt::format("bad regular expression: {}", expression.error()));
  LineMatcher matcher(expression, pattern, options);

  std::vector<std::string> matches = ProjectSearch(*project, matcher, glob).run();
  if (matches.empty()) return ToolResult::success(fmt::format("no matches for {}", quoted_literal(pattern)));

  std::string output;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i) output += '\n';
    output += matches[i];
  }
  if (output.size() > kSearchOutputLimit) {
    output.resize(cut_at_char_boundary(output, kSearchOutputLimit).size());
    output += "\n[truncated]";
  }
  return ToolResult::success(std::move(output));
}

}  // namespace halvern
