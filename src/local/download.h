#pragma once

// The weights download: one GET streamed to "<weights>.part", renamed over the weights path only
// once the whole body is on disk, so the weights path always holds either nothing or a complete
// earlier download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

// The payload of "local:progress": the declared body length (when exact) and the bytes written
// to the temporary file so far.
struct DownloadProgress {
  std::optional<uint64_t> total;
  uint64_t written = 0;
};

// {"total":...,"written":...}: members in alphabetical order.
ordered_json encode_download_progress(const DownloadProgress& progress);

struct DownloadOptions {
  std::chrono::milliseconds total_limit{std::chrono::seconds(3600)};  // the whole exchange, body included
  int max_redirects = 10;
  // Progress reports are coalesced: the first piece is reported at once, later ones at most once
  // per interval, and the final count is always reported exactly. A 1.1 GB body arrives in tens of
  // thousands of pieces; the page needs a moving bar, not an event per piece.
  std::chrono::milliseconds progress_interval{100};
};

// "<weights>.part", next to the weights file.
std::filesystem::path partial_download_path(const std::filesystem::path& weights);

// Downloads `url` into `weights`: checks the status before touching the disk, writes each piece to
// the temporary file as it arrives (the body is never held whole), calls `on_progress` on the
// calling thread as pieces are written, flushes the file to disk, renames it over `weights`, and
// returns the bytes written. Stopping `stop` abandons the exchange within a fraction of a second.
//
// Failures (the weights path is left untouched in every case; the temporary file keeps what had
// been written): "download failed: {}" (no response, including the time limit before the head),
// "download failed: HTTP {} (the file may not be published yet)" (status outside 200..299, nothing
// written), "cannot create {}: {}", "cannot write {}: {}" (the temporary file cannot be opened),
// "download interrupted: {}" (the body broke off, timed out or was stopped), "cannot write to disk:
// {}", the system's text alone when the final flush fails, and "cannot finalise {}: {}".
// Blocks; call it from a worker thread.
Result<uint64_t> download_model(const std::string& url, const std::filesystem::path& weights,
                                const std::function<void(const DownloadProgress&)>& on_progress,
                                std::stop_token stop, const DownloadOptions& options = {});

}  // namespace halvern
