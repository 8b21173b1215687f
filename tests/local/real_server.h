#pragma once

// The real llama-server and its tiny random-weight model (HALVERN_LLAMA_SERVER_DIR), laid into a
// data directory as a user would install them: the program in <data>/bin, the weights at the
// model's path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>

namespace halvern::testing {

inline std::filesystem::path real_server_dir() { return HALVERN_LLAMA_SERVER_DIR; }

// Empty when the folder is usable, else why not.
inline std::string real_server_missing() {
  auto dir = real_server_dir();
  if (!std::filesystem::is_regular_file(dir / "bin" / "llama-server") ||
      !std::filesystem::is_regular_file(dir / "models" / "tiny-random-llama.gguf")) {
    return "the real llama-server folder is missing: expected bin/llama-server and models/tiny-random-llama.gguf in " +
           dir.string();
  }
  return {};
}

// Copies the program into `bin_dir` and links its libraries there. The folder as shipped may hold
// the libraries' version links as small text files naming their target (a copy that lost its
// symbolic links); those become real links again. The program is copied, not linked, because the
// loader finds the libraries beside the program's real path.
inline void install_real_server(const std::filesystem::path& bin_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(bin_dir);
  for (const auto& entry : fs::directory_iterator(real_server_dir() / "bin")) {
    std::string name = entry.path().filename().string();
    fs::path target = bin_dir / name;
    fs::remove(target);
    if (name.find(".so") == std::string::npos) {
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms::owner_all);
    } else if (!fs::is_symlink(entry.path()) && fs::file_size(entry.path()) < 256) {
      std::ifstream in(entry.path());
      std::string link((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      while (!link.empty() && (link.back() == '\n' || link.back() == ' ')) link.pop_back();
      fs::create_symlink(link, target);
    } else {
      fs::create_symlink(fs::canonical(entry.path()), target);
    }
  }
}

// The real server binds its port without SO_REUSEADDR, so connections that a server on the same
// port closed first (the stand-in's, in tests just before) keep it from binding while they linger
// in TIME_WAIT, up to a minute. Waits until none is left, at most `limit`; false if some remain.
inline bool wait_port_settled(int port, std::chrono::seconds limit = std::chrono::seconds(75)) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool lingering = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "06" && local.size() > 5 && local.compare(local.size() - 5, 5, port_hex) == 0) lingering = true;
      }
    }
    if (!lingering) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

inline std::filesystem::path real_model() { return real_server_dir() / "models" / "tiny-random-llama.gguf"; }

}  // namespace halvern::testing
