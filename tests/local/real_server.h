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

#include "support/llama_server_files.h"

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

// The program and its libraries in `bin_dir`, as a user who unpacked llama.cpp's release there has them.
inline void install_real_server(const std::filesystem::path& bin_dir) {
  install_llama_server_files(bin_dir, {"llama-server"});
}

// Connections that a server on this port closed first linger in TIME_WAIT for up to a minute, and
// a new listener can bind over them only when both its socket and the closed server's had
// SO_REUSEADDR. Waits until none is left, at most `limit`; false if some remain.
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
