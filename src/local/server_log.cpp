/*
 * Starts a fresh log file for the server's output, turning a non-empty earlier one into the older
 * part, and runs a pump thread that copies the data pipe into it. The pump rotates the file before
 * a read would push it past the byte bound, and stops once every writer has closed the pipe or the
 * destructor writes to the wake pipe. `wait_drained` waits for the pump to finish, and
 * `server_log_tail` reads the last lines back from both parts to explain a failure.
 */
#include "local/server_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>

#include "platform/data_dir.h"
#include "core/text.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

// How much of each part `read_tail` reads; `server_log_tail` also uses it to decide whether the
// older part is needed.
constexpr size_t kTailBytes = 16 * 1024;
constexpr size_t kLineBytes = 300;

fs::path older_part(const fs::path& path) { return fs::path(path.string() + ".1"); }

// O_NOFOLLOW refuses a symbolic link in place of the log, O_TRUNC empties an existing file, and
// 0600 applies only when the file is created.
Result<UniqueFd> open_fresh(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  return UniqueFd(fd);
}

// Up to the last kTailBytes of a file.
std::string read_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // For a 40,000-byte file, reading starts at 40,000 − 16,384 = 23,616; a file of 16 KiB or less
  // is read from its start.
  std::streamoff from = size > static_cast<std::streamoff>(kTailBytes) ? size - kTailBytes : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // `gcount` trims the buffer if fewer bytes arrived, for instance when the file shrank after
  // `tellg`.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

// `lstat` looks at the path itself, not a link's target. Only a non-empty file replaces the older
// part, so an empty file from a failed start never wipes the useful one. A failed rename is
// ignored because `open_fresh` truncates the file anyway.
Result<std::unique_ptr<ServerLog>> ServerLog::start(const fs::path& path, UniqueFd& write_end, uint64_t max_bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > 0) {
    std::error_code ignored;
    fs::rename(path, older_part(path), ignored);
  }
  ASSIGN_OR_RETURN(UniqueFd file, open_fresh(path));
  int data[2], wake[2];
  // The data pipe carries the child's output to the pump; the wake pipe only lets the destructor
  // interrupt the pump's `poll`.
  if (::pipe2(data, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  UniqueFd data_read(data[0]), data_write(data[1]);
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  write_end = std::move(data_write);
  return std::unique_ptr<ServerLog>(new ServerLog(path, std::move(data_read), UniqueFd(wake[0]), UniqueFd(wake[1]),
                                                  std::move(file), max_bytes));
}

ServerLog::ServerLog(fs::path path, UniqueFd read_end, UniqueFd wake_read, UniqueFd wake_write, UniqueFd file,
                     uint64_t max_bytes)
    : m_path(std::move(path)),
      m_read(std::move(read_end)),
      m_wake_read(std::move(wake_read)),
      m_wake_write(std::move(wake_write)),
      m_file(std::move(file)),
      m_max_bytes(max_bytes) {
  // Started last, so the pump sees every member already set.
  m_thread = std::thread([this] { pump(); });
}

// The wake byte ends the pump only once no output is pending, so whatever is already in the pipe
// still reaches the file before the join returns.
ServerLog::~ServerLog() {
  char byte = 0;
  (void)!::write(m_wake_write.get(), &byte, 1);
  if (m_thread.joinable()) m_thread.join();
}

bool ServerLog::wait_drained(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_drained_changed.wait_for(lock, limit, [this] { return m_drained; });
}

void ServerLog::rotate() {
  std::error_code ignored;
  fs::rename(m_path, older_part(m_path), ignored);
  auto fresh = open_fresh(m_path);
  // Without a new file the output is dropped rather than growing the old one past its bound.
  m_file = fresh ? std::move(*fresh) : UniqueFd();
  m_written = 0;
}

void ServerLog::pump() {
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{m_read.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // When both are ready, the data is read first; the wake pipe ends the loop only after the data
    // pipe has nothing left.
    if (fds[0].revents == 0 && fds[1].revents != 0) break;  // told to stop, nothing left to read
    ssize_t got = ::read(m_read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed the pipe
    size_t size = static_cast<size_t>(got);
    // `m_written > 0` keeps a single large read from rotating an empty file. With the 1 MiB bound,
    // 1,040,000 bytes written plus a 16,384-byte read gives 1,056,384 > 1,048,576, so the file
    // rotates first.
    if (m_written > 0 && m_written + size > m_max_bytes) rotate();
    if (m_file.valid()) {
      size_t done = 0;
      while (done < size) {
        ssize_t wrote = ::write(m_file.get(), buffer + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
      }
      m_written += size;
    }
  }
  std::lock_guard lock(m_mutex);
  m_drained = true;
  m_drained_changed.notify_all();
}

std::string server_log_tail(const fs::path& path, size_t lines) {
  std::string text = read_tail(path);
  // A tail shorter than 16 KiB means the current file is short, so the end of the older part is
  // put in front of it.
  if (text.size() < kTailBytes) text = read_tail(older_part(path)) + text;
  std::deque<std::string> kept;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    // A line of 500 bytes keeps its first 300 plus "…". A multi-byte character cut at the edge is
    // then replaced by the lossy decode.
    if (line.size() > kLineBytes) line = line.substr(0, kLineBytes) + "…";
    kept.push_back(decode_utf8_lossy(line));
    // Only the last `lines` lines stay; each line past that count pushes the oldest one out.
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const auto& kept_line : kept) {
    if (!out.empty()) out += '\n';
    out += kept_line;
  }
  return out;
}

}  // namespace halvern
