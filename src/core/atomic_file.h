#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvern {

// Writes `bytes` to `path` whole: into a temporary file in the same folder, flushed to disk,
// then renamed over the target, so a reader or a crash never sees a partial file.
// New files get mode 0666 before the umask. Fails with "cannot write {}: {}" (path, system text).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; fails with the system's error text alone.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace halvern
