#pragma once

// A data directory set up for the local server: the stand-in llama-server in <data>/bin, a small
// weights file, and the stand-in's configuration, which it reads from FAKE_LLAMA_CONFIG.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"

namespace halvern::testing {

class FakeRunner {
 public:
  FakeRunner() {
    std::filesystem::create_directories(m_home.data_dir() / "bin");
    std::filesystem::create_symlink(FAKE_LLAMA_SERVER, runner());
    write_text(weights(), "GGUF, but small");
    configure(json::object());
  }

  const TempHome& home() const { return m_home; }
  std::filesystem::path runner() const { return m_home.data_dir() / "bin" / "llama-server"; }
  std::filesystem::path weights() const { return m_home.data_dir() / "models" / "tirro-code-1.7b-Q4_K_M.gguf"; }
  std::filesystem::path config_path() const { return m_home.home() / "fake-llama.json"; }
  std::filesystem::path record_path() const { return m_home.home() / "fake-llama.jsonl"; }

  // Writes the stand-in's configuration: `settings` plus the record file.
  void configure(json settings) {
    settings["record"] = record_path().string();
    write_text(config_path(), settings.dump());
  }

  // The command lines of every start so far, each {"argv":[...],"pid":N}.
  std::vector<json> launches() const {
    std::vector<json> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("argv")) out.push_back(entry);
    }
    return out;
  }

 private:
  TempHome m_home;
};

// Whether `pid` has ended: no such process, or a zombie that nobody has reaped yet.
inline bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace halvern::testing
