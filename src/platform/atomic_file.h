#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvern {

// The step every whole-file write shares: `bytes` go into the new file `temp_name` of the folder
// open as `dir_fd`, are flushed to disk, take the mode and, where permitted, the owner and group of
// `keep` when it is given (`new_file_mode` before the umask otherwise), and the file is renamed over
// `name` in the same folder. The name is replaced, never the inode behind it. The temporary file
// does not outlive a failure. Returns 0, or the errno of the step that failed.
int replace_file_at(int dir_fd, const std::string& name, const std::string& temp_name, std::string_view bytes,
                    const struct stat* keep = nullptr, mode_t new_file_mode = 0666);

// A fresh temporary name of write_file_atomic for the target name `target`.
std::string atomic_temp_name(std::string_view target);

// Writes `bytes` to `path` whole: into a temporary file in the same folder, flushed to disk,
// then renamed over the target, so a reader or a crash never sees a partial file.
// The result is always a new file of mode 0600 (less only under a umask that takes owner bits):
// the stores keep conversations, settings and grants, which are nobody else's to read, and a
// file an older version left readable to others becomes private at its next save.
// Fails with "cannot write {}: {}" (path, system text).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// How long a temporary file of write_file_atomic must have gone unwritten before it counts as
// left by a write that never finished. A live write touches its file many times a second; the
// margin covers another process of the app (a second launch, the invoke mode) saving right now.
inline constexpr std::chrono::minutes kStaleTempAge{5};

// The target name of a temporary file of write_file_atomic (".{target}.tmp-{8 lower-case hex
// digits}"), or nothing when `file_name` does not have exactly that form.
std::optional<std::string_view> atomic_temp_target(std::string_view file_name);

// Removes from `dir` what writes that were interrupted (a killed process) left behind: regular
// files with a temporary name of write_file_atomic whose target name `is_target` accepts and
// whose last change is older than `min_age`. Links, folders and every other name are left alone,
// and so is a folder that does not exist or cannot be listed. Reads only the folder's entries and
// the matching ones' status, so it is cheap enough for start-up. Returns how many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& dir,
                               const std::function<bool(std::string_view target)>& is_target,
                               std::chrono::seconds min_age = kStaleTempAge);

// Reads a whole file; fails with the system's error text alone.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace halvern
