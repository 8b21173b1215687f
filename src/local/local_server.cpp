#include "local/local_server.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "local/local_model.h"
#include "net/http_client.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_next_serial{1};

constexpr const char* kClosingMessage = "the application is closing";

// Keeps the status of the response head and ends the exchange there: readiness is decided by the
// status alone, whatever the body does afterwards.
class HeadStatus final : public net::ResponseReceiver {
 public:
  Status on_head(const net::ResponseHead& head) override {
    status = head.status;
    return fail("enough");
  }
  Status on_body(std::string_view) override { return fail("enough"); }
  int status = 0;
};

// Waits `pause`; false when `stop` fired first.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Kills and reaps the child of `handle`; the caller holds the slot's lock.
void end_child(std::shared_ptr<LocalServerHandle> handle) {
  if (!handle) return;
  handle->child().kill();
  (void)handle->child().wait();
}

}  // namespace

LocalServerHandle::LocalServerHandle(ChildProcess child)
    : m_child(std::move(child)), m_serial(g_next_serial.fetch_add(1)) {}

bool probe_health(const std::string& health_url, std::chrono::milliseconds limit, std::stop_token stop) {
  net::HttpOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::milliseconds(0);
  options.total_timeout = limit;
  options.cancel = net::CancelSignal(std::move(stop));
  net::HttpRequest request;
  request.method = net::HttpMethod::get;
  request.url = health_url;
  HeadStatus receiver;
  (void)net::perform_exchange(request, options, receiver);
  return receiver.status >= 200 && receiver.status <= 299;
}

bool server_is_ready(std::stop_token stop) {
  return probe_health(kLocalHealthUrl, ReadinessWait{}.probe_limit, std::move(stop));
}

Result<std::string> local_start(AppState& state, const ReadinessWait& wait, std::stop_token stop) {
  LocalServerSlot& slot = state.local_server;
  if (probe_health(kLocalHealthUrl, wait.probe_limit, stop)) return std::string(kLocalBaseUrl);
  {
    std::lock_guard lock(slot.mutex);
    if (slot.handle) return std::string(kLocalBaseUrl);
  }

  auto program = find_llama_server();
  if (!program) return fail(fmt::format("llama-server was not found. Install it with: {}", kRunnerHint));
  ASSIGN_OR_RETURN(fs::path weights, model_path());
  if (!names_regular_file(weights)) return fail("the model has not been downloaded yet");
  if (stop.stop_requested()) return fail(kClosingMessage);

  SpawnOptions options;
  options.program = *program;
  options.args = {"--model", weights.string(), "--port",     std::to_string(LOCAL_PORT),
                  "--host",  "127.0.0.1",      "--n-predict", "-1",
                  "--ctx-size", "8192"};
  options.output = ChildOutput::null;
  options.group = ChildGroup::own;
  options.parent_death = ParentDeath::kill_child;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(fmt::format("could not start llama-server: {}", child.error()));

  auto handle = std::make_shared<LocalServerHandle>(std::move(*child));
  const uint64_t serial = handle->serial();
  {
    std::lock_guard lock(slot.mutex);
    // Two overlapping starts: the later one keeps its child, the earlier child dies here.
    std::shared_ptr<LocalServerHandle> replaced = std::exchange(slot.handle, std::move(handle));
    end_child(std::move(replaced));
  }

  for (int probe = 0; probe < wait.probes; ++probe) {
    if (!pause_unless_stopped(wait.pause, stop)) return fail(kClosingMessage);
    if (probe_health(kLocalHealthUrl, wait.probe_limit, stop)) return std::string(kLocalBaseUrl);
  }
  if (stop.stop_requested()) return fail(kClosingMessage);
  {
    // Only our own child: after a Stop during the wait, the slot may hold a newer start's child.
    std::lock_guard lock(slot.mutex);
    if (slot.handle && slot.handle->serial() == serial) end_child(std::exchange(slot.handle, nullptr));
  }
  return fail("llama-server started but never became ready — the weights may be corrupt");
}

void stop_local_server(AppState& state) {
  std::lock_guard lock(state.local_server.mutex);
  end_child(std::exchange(state.local_server.handle, nullptr));
}

}  // namespace halvern
