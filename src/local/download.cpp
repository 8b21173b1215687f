/*
 * Streams one HTTP GET into a temporary file beside the weights and moves it into place only after
 * the whole body has been flushed to disk. download_model sets the exchange's limits and hands the
 * response to a WeightsWriter, which checks the status on the head, opens the file, appends each
 * piece and coalesces progress callbacks. Afterwards download_model turns the failure kind into a
 * message, sends the last count, and calls finish before renaming.
 */
#include "local/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "net/http_client.h"
#include "core/unique_fd.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the response as it arrives: refuses a failure status before anything touches the disk,
// then opens the temporary file and appends every piece to it.
class WeightsWriter final : public net::ResponseReceiver {
 public:
  // Holds the callback by reference, so the caller's function must outlive the writer;
  // download_model keeps both on its own stack.
  WeightsWriter(fs::path partial, const std::function<void(const DownloadProgress&)>& on_progress,
                std::chrono::milliseconds interval)
      : m_partial(std::move(partial)), m_on_progress(on_progress), m_interval(interval) {}

  Status on_head(const net::ResponseHead& head) override {
    m_head_seen = true;
    if (!head.is_success()) {
      return fail(fmt::format("download failed: HTTP {} (the file may not be published yet)",
                              net::status_with_reason(head.status)));
    }
    m_progress.total = head.content_length;
    RETURN_IF_ERROR(create_dir_all(m_partial.parent_path()));
    // O_TRUNC starts any leftover temporary file from zero, so an earlier interrupted download is
    // overwritten, not resumed.
    m_file.reset(::open(m_partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!m_file.valid()) return fail(fmt::format("cannot write {}: {}", m_partial.string(), system_error_text(errno)));
    return {};
  }

  Status on_body(std::string_view piece) override {
    while (!piece.empty()) {
      // A write may take fewer bytes than asked, so the loop drops what was written and writes the
      // rest; EINTR retries without counting anything.
      ssize_t written = ::write(m_file.get(), piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        // errno is saved first because report_pending runs the callback, which could change it.
        int error = errno;
        report_pending();
        return fail(fmt::format("cannot write to disk: {}", system_error_text(error)));
      }
      m_progress.written += static_cast<uint64_t>(written);
      piece.remove_prefix(static_cast<size_t>(written));
    }
    auto now = Clock::now();
    // With a 100 ms interval, the first piece reports at once, a piece 60 ms after the last report
    // is skipped, and one 130 ms after it is reported.
    if (!m_reported_once || now - m_last_report >= m_interval) report(now);
    return {};
  }

  // Sends the count if the last report is behind it, so the page's final figure is exact.
  void report_pending() {
    if (m_progress.written != m_reported_written) report(Clock::now());
  }

  // Flushes the file to the disk and closes it; the system's error text alone on failure.
  Status finish() {
    if (::fsync(m_file.get()) != 0) return fail(system_error_text(errno));
    // release hands the descriptor to close, so UniqueFd does not close it a second time.
    if (::close(m_file.release()) != 0) return fail(system_error_text(errno));
    return {};
  }

  bool head_seen() const { return m_head_seen; }
  bool file_open() const { return m_file.valid(); }
  uint64_t written() const { return m_progress.written; }

 private:
  void report(Clock::time_point now) {
    m_reported_once = true;
    m_last_report = now;
    m_reported_written = m_progress.written;
    if (m_on_progress) m_on_progress(m_progress);
  }

  fs::path m_partial;
  const std::function<void(const DownloadProgress&)>& m_on_progress;
  std::chrono::milliseconds m_interval;
  UniqueFd m_file;
  DownloadProgress m_progress;
  bool m_head_seen = false;
  bool m_reported_once = false;
  Clock::time_point m_last_report;
  uint64_t m_reported_written = 0;
};

}  // namespace

ordered_json encode_download_progress(const DownloadProgress& progress) {
  ordered_json out = ordered_json::object();
  // total is null when the head declared no exact length.
  out["total"] = progress.total ? ordered_json(*progress.total) : ordered_json(nullptr);
  out["written"] = progress.written;
  return out;
}

fs::path partial_download_path(const fs::path& weights) {
  fs::path partial = weights;
  // += appends to the file name rather than adding a path component: /d/models/w.gguf becomes
  // /d/models/w.gguf.part in the same folder, which keeps the final rename within one file system.
  partial += ".part";
  return partial;
}

Result<uint64_t> download_model(const std::string& url, const fs::path& weights,
                                const std::function<void(const DownloadProgress&)>& on_progress,
                                std::stop_token stop, const DownloadOptions& options) {
  net::HttpOptions http;
  // Only the whole exchange is limited: a slow but steady body may take its hour.
  http.connect_timeout = std::chrono::milliseconds(0);
  http.idle_timeout = std::chrono::milliseconds(0);
  http.total_timeout = options.total_limit;
  http.max_redirects = options.max_redirects;
  http.cancel = net::CancelSignal(std::move(stop));

  WeightsWriter writer(partial_download_path(weights), on_progress, options.progress_interval);
  net::HttpRequest request;
  request.method = net::HttpMethod::get;
  request.url = url;
  auto outcome = net::perform_exchange(request, http, writer);
  if (!outcome) {
    const net::HttpFailure& failure = outcome.error();
    switch (failure.kind) {
      case net::HttpFailureKind::receiver_stopped:
        // The description is returned as it stands, with no prefix added.
        return fail(failure.description);
      case net::HttpFailureKind::no_response:
        return fail(fmt::format("download failed: {}", failure.description));
      case net::HttpFailureKind::body_failed:
        writer.report_pending();
        return fail(fmt::format("download interrupted: {}", failure.description));
      case net::HttpFailureKind::cancelled:
        writer.report_pending();
        // A cancellation before the head means nothing was written, so it reads as failed; after
        // the head it reads as interrupted.
        return fail(fmt::format("{}: {}", writer.head_seen() ? "download interrupted" : "download failed",
                                failure.description));
    }
  }
  // A success always passed through `on_head`, which either refused it or opened the file.
  if (!writer.file_open()) return fail("download failed: the response was lost");
  // The last count goes out before the flush, so the page shows the full size even when finish
  // fails.
  writer.report_pending();
  RETURN_IF_ERROR(writer.finish());
  // rename replaces the weights path in one step, so a reader sees either the old file or the new
  // one, never a mix.
  if (::rename(partial_download_path(weights).c_str(), weights.c_str()) != 0) {
    return fail(fmt::format("cannot finalise {}: {}", weights.string(), system_error_text(errno)));
  }
  return writer.written();
}

}  // namespace halvern
