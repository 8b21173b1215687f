#pragma once

// The local server's own output, kept in a log file of bounded size in the data directory, so a
// server that fails can be explained with its own words.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/unique_fd.h"

namespace halvern {

// One file plus one older part: when the file would pass `max_bytes`, it becomes "<name>.1"
// (replacing the older part) and a new file starts, so the two never hold more than 2 × max_bytes.
inline constexpr uint64_t kServerLogMaxBytes = 1 << 20;

// Copies everything written to a pipe into the log file on a thread of its own, until every
// writer has closed the pipe or the log is destroyed.
class ServerLog {
 public:
  // Starts a fresh file at `path` (a non-empty one from before becomes the older part) and gives
  // back the pipe's write end for the child. Fails with the system's error text.
  static Result<std::unique_ptr<ServerLog>> start(const std::filesystem::path& path, UniqueFd& write_end,
                                                  uint64_t max_bytes = kServerLogMaxBytes);
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Waits until every writer has closed the pipe and all it wrote is in the file, at most `limit`.
  bool wait_drained(std::chrono::milliseconds limit);

 private:
  ServerLog(std::filesystem::path path, UniqueFd read_end, UniqueFd wake_read, UniqueFd wake_write, UniqueFd file,
            uint64_t max_bytes);
  void pump();
  void rotate();

  std::filesystem::path m_path;
  UniqueFd m_read, m_wake_read, m_wake_write, m_file;
  uint64_t m_max_bytes, m_written = 0;
  std::mutex m_mutex;
  std::condition_variable m_drained_changed;
  bool m_drained = false;
  std::thread m_thread;
};

// The last `lines` non-empty lines of the log (reaching into the older part when the file is
// short), each cut to 300 bytes, invalid UTF-8 replaced. Empty when nothing can be read.
std::string server_log_tail(const std::filesystem::path& path, size_t lines = 8);

}  // namespace halvern
