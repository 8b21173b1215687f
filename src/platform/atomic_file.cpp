/*
 * Writes whole files through a uniquely named temporary file in the same folder, which is flushed
 * and then renamed over the target. It also recognises those temporary names again, sweeps up old
 * ones left by interrupted writes, and reads files whole. write_file_atomic opens the folder once
 * and hands its descriptor to replace_file_at, which does the write, flush, permission copy and
 * rename. atomic_temp_target parses exactly the form atomic_temp_name builds, and
 * remove_stale_temp_files relies on it to pick out leftovers.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace halvern {

namespace fs = std::filesystem;

int replace_file_at(int dir_fd, const std::string& name, const std::string& temp_name, std::string_view bytes,
                    const struct stat* keep, mode_t new_file_mode) {
  // O_NOFOLLOW with O_EXCL: the name is made here, never found, so nothing it leads to is written.
  UniqueFd fd(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       keep ? 0600 : new_file_mode));
  // Failing here, for example with EEXIST when the eight-character suffix matches an existing
  // name, removes nothing: the guard below does not exist yet, and a name that already existed is
  // not ours.
  if (!fd.valid()) return errno;
  // Until the rename succeeds the temporary file is ours to remove.
  struct TempGuard {
    int dir_fd;
    // Refers to the caller's temp_name, a parameter that lives through the whole call and so
    // outlives the guard.
    const std::string& name;
    bool armed = true;
    ~TempGuard() {
      if (armed) ::unlinkat(dir_fd, name.c_str(), 0);
    }
  } guard{dir_fd, temp_name};
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop resumes from `written` until all of `bytes`
  // is in the file, retrying after a signal interruption.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  if (keep) {
    // The file was created 0600 when `keep` is given, so it is never wider than the kept mode
    // before this point; the change is made before the fsync so it is flushed with the data.
    if (::fchmod(fd.get(), keep->st_mode & 07777) != 0) return errno;
    // Keeping another owner needs privileges the app rarely has; the group often works alone.
    if ((keep->st_uid != ::geteuid() || keep->st_gid != ::getegid()) &&
        ::fchown(fd.get(), keep->st_uid, keep->st_gid) != 0) {
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), keep->st_gid);
    }
  }
  // Flushing before the rename means a crash leaves either the old file or the complete new one
  // under `name`, never a short new one.
  if (::fsync(fd.get()) != 0) return errno;
  // close can report a delayed write error, so its result is checked; release takes the descriptor
  // out of the UniqueFd so it is not closed a second time.
  if (::close(fd.release()) != 0) return errno;
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) return errno;
  // Disarmed only after the rename, when nothing is left under the temporary name to remove.
  guard.armed = false;
  return 0;
}

std::string atomic_temp_name(std::string_view target) {
  // For the target "settings.json" this gives ".settings.json.tmp-" plus the first eight
  // characters of a fresh UUID; the leading dot hides it from plain listings.
  return fmt::format(".{}.tmp-{}", target, new_uuid_v4().substr(0, 8));
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto failure = [&](int error_number) {
    return fail(fmt::format("cannot write {}: {}", path.string(), system_error_text(error_number)));
  };
  fs::path folder = path.parent_path();
  // An empty parent, as for a bare file name, means the current folder; O_PATH opens the folder
  // only as a base for the *at calls.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure(errno);
  std::string name = path.filename().string();
  // `keep` is null, so the new file is always created with 0600 before the umask, whatever mode
  // the old target had.
  if (int error = replace_file_at(dir.get(), name, atomic_temp_name(name), bytes, nullptr, 0600)) {
    return failure(error);
  }
  return {};
}

std::optional<std::string_view> atomic_temp_target(std::string_view file_name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr size_t kHexDigits = 8;
  // The shortest valid form is a dot, one target character, ".tmp-" and eight digits: 15
  // characters.
  if (file_name.size() < 1 + 1 + kMarker.size() + kHexDigits || !file_name.starts_with('.')) return std::nullopt;
  std::string_view digits = file_name.substr(file_name.size() - kHexDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view rest = file_name.substr(0, file_name.size() - kHexDigits);
  if (!rest.ends_with(kMarker)) return std::nullopt;
  // Strips the leading dot and the marker: ".a.tmp-0123abcd" gives rest ".a.tmp-" and target "a".
  std::string_view target = rest.substr(1, rest.size() - 1 - kMarker.size());
  if (target.empty()) return std::nullopt;
  return target;
}

size_t remove_stale_temp_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_target,
                               std::chrono::seconds min_age) {
  DIR* raw = ::opendir(dir.c_str());
  if (!raw) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  // A file is stale when its modification time is at or before now minus min_age; with the default
  // five minutes, a file changed four minutes ago is kept.
  const time_t newest_stale = ::time(nullptr) - static_cast<time_t>(min_age.count());
  size_t removed = 0;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    auto target = atomic_temp_target(name);
    if (!target || !is_target(*target)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes the entry itself, so a symbolic link with a matching name
    // fails the S_ISREG test below; an entry that vanished after listing is skipped.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime > newest_stale) continue;
    // Only successful unlinks are counted; a failed one is passed over silently.
    if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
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
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace halvern
