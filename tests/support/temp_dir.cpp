/*
 * Creates uniquely named folders with mkdtemp and removes them with their contents, first making
 * nested folders writable. TempHome builds on TempDir: it points HOME and XDG_DATA_HOME at its
 * folder and restores or unsets them afterwards. Also provides a loopback port the kernel has just
 * handed out, a file's permission bits, and whole-file text helpers.
 */
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvern::testing {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
  std::string pattern = (base / "halvern-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so `pattern` holds the created name on success.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing.
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Permissions are added before the iterator descends, so a folder without owner access can
    // still be entered and emptied. Links are skipped, so nothing outside the folder is changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(m_path, ignored);
}

// m_dir is constructed before this body runs, so the folder already exists.
TempHome::TempHome() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // These flags keep an unset variable apart from an empty one, so the destructor can unset rather
  // than set it to "".
  m_had_home = home != nullptr;
  m_had_xdg = xdg != nullptr;
  if (home) m_old_home = home;
  if (xdg) m_old_xdg = xdg;
  ::setenv("HOME", m_dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
}

TempHome::~TempHome() {
  if (m_had_home) ::setenv("HOME", m_old_home.c_str(), 1); else ::unsetenv("HOME");
  if (m_had_xdg) ::setenv("XDG_DATA_HOME", m_old_xdg.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

// Binding port 0 lets the kernel pick; the socket is closed before returning, so the port is only
// free at that moment.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps permission, set-id and sticky bits and drops the file type; for example, 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the text byte for byte; trunc replaces any old contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace halvern::testing
