/*
 * Lays out the server folder's bin/ inside a test's bin_dir: each program named in `programs` is
 * copied in, and every entry with ".so" in its name becomes a symbolic link. A regular file under
 * 256 bytes is read as the text of a link; any other library entry links to its real path.
 */
#include "support/llama_server_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace halvern::testing {

namespace fs = std::filesystem;

void install_llama_server_files(const fs::path& bin_dir, const std::vector<std::string>& programs) {
  fs::create_directories(bin_dir);
  for (const auto& entry : fs::directory_iterator(fs::path(HALVERN_LLAMA_SERVER_DIR) / "bin")) {
    std::string name = entry.path().filename().string();
    fs::path target = bin_dir / name;
    if (name.find(".so") == std::string::npos) {
      if (std::find(programs.begin(), programs.end(), name) == programs.end()) continue;
      // A default copy_file fails on an existing target, as does create_symlink below, so a target
      // left by an earlier run is removed first.
      fs::remove(target);
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms::owner_all);
      continue;
    }
    fs::remove(target);
    // The symlink test comes first because file_size follows links; a small link would otherwise
    // be read as link text.
    if (!fs::is_symlink(entry.path()) && fs::file_size(entry.path()) < 256) {
      std::ifstream in(entry.path());
      std::string link((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!link.empty() && (link.back() == '\n' || link.back() == ' ')) link.pop_back();
      // The trimmed text is used unchanged, so a relative name resolves against bin_dir, beside
      // the other linked libraries.
      fs::create_symlink(link, target);
    } else {
      fs::create_symlink(fs::canonical(entry.path()), target);
    }
  }
}

}  // namespace halvern::testing
