/*
 * Writes a file whole through a temporary sibling that is flushed and renamed over the target, and
 * reads a file whole in 64 KiB reads, retrying calls interrupted by signals.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/data_dir.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace halvern {

namespace fs = std::filesystem;

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto failure = [&](int error_number) {
    return fail(fmt::format("cannot write {}: {}", path.string(), system_error_text(error_number)));
  };
  fs::path temp = path;
  // A hidden name beside the target with eight characters of a fresh UUID; O_EXCL refuses a name
  // that already exists.
  temp.replace_filename(fmt::format(".{}.tmp-{}", path.filename().string(), new_uuid_v4().substr(0, 8)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failure(errno);
  // Until the rename succeeds the temporary file is ours to remove.
  struct TempGuard {
    const fs::path& path;
    bool armed = true;
    ~TempGuard() {
      if (armed) ::unlink(path.c_str());
    }
  } guard{temp};
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename so the new name never points to data not yet on disk.
  if (::fsync(fd.get()) != 0) return failure(errno);
  // Released so UniqueFd does not close it a second time; a failing close counts as a failed
  // write.
  if (::close(fd.release()) != 0) return failure(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failure(errno);
  guard.armed = false;
  return {};
}

Result<std::string> read_file_bytes(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // A read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace halvern
