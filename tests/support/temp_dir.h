#pragma once

#include <filesystem>
#include <string>

namespace halvern::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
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

// Writes a file, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace halvern::testing
