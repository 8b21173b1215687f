#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace halvern::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  // A fresh folder inside `base` instead, for tests that need one outside the temporary directory.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Points HOME and XDG_DATA_HOME at a fresh folder for the life of the object, so the data
// directory is <folder>/data/Halvern; restores the previous values afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& home() const { return m_dir.path(); }
  std::filesystem::path data_dir() const { return m_dir.path() / "data" / "Halvern"; }

 private:
  TempDir m_dir;
  std::string m_old_home, m_old_xdg;
  bool m_had_home, m_had_xdg;
};

// Sets environment variables for one test and puts the former values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!m_saved.contains(name)) {
      const char* previous = std::getenv(name.c_str());
      m_saved[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

// The permission bits of a file or folder (set-id and sticky bits included), or 0 when it cannot
// be read.
mode_t mode_of(const std::filesystem::path& path);

// Sets the process umask for one test, so a mode cannot come out right only because of the
// umask the tests happened to run under.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_old;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (the system's pick for port 0), so
// tests that serve can run side by side. Throws when no socket can be made.
int free_port();

// Writes a file, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace halvern::testing
