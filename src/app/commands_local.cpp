/*
 * Registers the four local-model commands, all asynchronous, on a command table. The port and
 * weights address are copied from the endpoints when the commands are registered. Status, start
 * and stop all act on the same local server record in the shared state. Downloads are limited to
 * one at a time by an atomic flag in that state. A download reports progress as "local:progress"
 * events and answers with the number of bytes written, as a string.
 */
#include "app/command_table.h"
#include "app/commands.h"
#include "app/endpoints.h"
#include "local/download.h"
#include "local/local_model.h"
#include "local/local_server.h"

namespace halvern {

namespace {

// Clears the download flag however the download ends.
class DownloadRunning {
 public:
  // The guard holds the flag by reference, so the flag must outlive it. Its destructor clears the
  // flag on every way out of download_command, including the early returns of ASSIGN_OR_RETURN.
  explicit DownloadRunning(std::atomic<bool>& flag) : m_flag(flag) {}
  ~DownloadRunning() { m_flag.store(false); }
  DownloadRunning(const DownloadRunning&) = delete;
  DownloadRunning& operator=(const DownloadRunning&) = delete;

 private:
  std::atomic<bool>& m_flag;
};

Result<ordered_json> download_command(CommandContext& context, const std::string& weights_url) {
  // exchange sets the flag and returns its old value in one atomic step, so of two concurrent
  // calls only one sees false. The guard is built after this check, so a refused call never clears
  // the flag of the download that is running.
  if (context.state.download_running.exchange(true)) return fail("a download is already running");
  DownloadRunning running(context.state.download_running);
  ASSIGN_OR_RETURN(auto weights, model_path());
  auto report = [&context](const DownloadProgress& progress) {
    context.events.emit("local:progress", encode_download_progress(progress));
  };
  ASSIGN_OR_RETURN(uint64_t written, download_model(weights_url, weights, report, context.stop));
  return std::to_string(written);
}

}  // namespace

void register_local_commands(CommandTable& table, const Endpoints& endpoints) {
  table.add("local_status", CommandMode::async, [port = endpoints.local_port](CommandContext& context, const json&) -> Result<ordered_json> {
    ASSIGN_OR_RETURN(LocalStatus status, local_status(context.state.local_server, port));
    return encode_local_status(status);
  });
  table.add("local_download", CommandMode::async, [url = endpoints.weights_url](CommandContext& context, const json&) {
    return download_command(context, url);
  });
  table.add("local_start", CommandMode::async, [port = endpoints.local_port](CommandContext& context, const json&) -> Result<ordered_json> {
    ASSIGN_OR_RETURN(std::string base_url, local_start(context.state.local_server, port, ReadinessWait{}, context.stop));
    return base_url;
  });
  table.add("local_stop", CommandMode::async, [](CommandContext& context, const json&) -> Result<ordered_json> {
    stop_local_server(context.state.local_server);
    return nullptr;
  });
}

}  // namespace halvern
