#pragma once

// The `llama-server` child that serves the local model on 127.0.0.1:8973: started on request,
// waited for until its health probe answers, and killed when stopped or when the application
// ends, however it ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <memory>
#include <mutex>
#include "core/result.h"
#include "local/server_log.h"
#include "platform/process.h"
#include "net/local_address.h"

namespace halvern {

class LocalServerHandle;  // the llama-server child; dropping it kills the child

// The local server slot: at most one child, reached only under `mutex`, which workers and the
// window-destruction handler may block on (never the GTK thread while a worker holds it long).
struct LocalServerSlot {
  std::mutex mutex;
  std::shared_ptr<LocalServerHandle> handle;
};

// What the local server slot holds. Destroying it kills the child (and its process group), reaps
// it, closes its log and removes its key file; the child also receives SIGKILL from the kernel when
// the application process ends.
class LocalServerHandle {
 public:
  explicit LocalServerHandle(ChildProcess child, std::string api_key = {}, std::filesystem::path key_file = {},
                             std::unique_ptr<ServerLog> log = nullptr);
  ~LocalServerHandle();
  ChildProcess& child() { return m_child; }
  // Tells this start apart from any later one, even one whose child got the same pid.
  uint64_t serial() const { return m_serial; }
  // The key the server demands as "Authorization: Bearer KEY" on every route but /health.
  const std::string& api_key() const { return m_api_key; }
  const std::filesystem::path& key_file() const { return m_key_file; }
  // The server reads its key file once, while starting; afterwards the file only exposes the key.
  void remove_key_file();
  ServerLog* log() { return m_log.get(); }

 private:
  std::string m_api_key;
  std::filesystem::path m_key_file;
  std::unique_ptr<ServerLog> m_log;
  ChildProcess m_child;  // declared last: the child dies before its log closes
  uint64_t m_serial;
};

// The key of the server held in the slot, empty when none is held. Any thread.
std::string local_server_key(LocalServerSlot& slot);

// The log of the local server's output: <data>/logs/llama-server.log.
Result<std::filesystem::path> local_server_log_path();

// Whether something accepts connections on 127.0.0.1:`port`.
bool port_in_use(int port);

// Whether the process `pid` holds the socket listening on TCP `port`, from /proc; nothing when
// /proc cannot tell.
std::optional<bool> process_listens_on(pid_t pid, int port);

// One GET of `health_url` within `limit` for the whole request: true exactly when a response
// head with a status from 200 to 299 arrives (the body is not awaited). A refused connection,
// another status, the limit passing or `stop` firing give false. Blocks.
bool probe_health(const std::string& health_url, std::chrono::milliseconds limit, std::stop_token stop = {});

// One readiness probe of the local server: GET http://127.0.0.1:8973/health within 3 seconds.
bool server_is_ready(int port = LOCAL_PORT, std::stop_token stop = {});

// The readiness wait after starting the program: `probes` times, pause then probe.
struct ReadinessWait {
  int probes = 120;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds probe_limit{3000};
};

// Starts the local server and waits until it is ready. Returns the base URL
// "http://127.0.0.1:8973/v1":
// - at once when the slot already holds a child (starting, running or dead: a dead one stays
//   until stopped);
// - after a probe of the wait that our own child answered otherwise: it must still run and hold
//   the listening socket, so another program answering on the port never counts.
// The child gets a fresh key of 32 random bytes through a key file readable only by the user
// (never on its command line); its output goes to the log (local_server_log_path).
// Fails with "llama-server was not found. " and the runner hint, `model_path`'s messages, "the
// model has not been downloaded yet" (the weights path is not a regular file), "port 8973 on
// 127.0.0.1 is already in use by another program — stop that program, then start the local model
// again" (nothing is launched), "could not start llama-server: {}", "llama-server stopped before it
// was ready ({status}). The last lines of its log {path}:\n{lines}" as soon as the child ends during
// the wait, "llama-server was stopped before it was ready" when a Stop took the child meanwhile,
// "llama-server started but never became ready — the weights may be corrupt" (its child is stopped
// first), or "the application is closing" when `stop` fires (the shutdown stops the child).
// The slot's lock is held only to look at or store the handle, never during a pause or a probe.
// Blocks for up to probes × (pause + probe limit); call it from a worker thread.
Result<std::string> local_start(LocalServerSlot& slot, int port, const ReadinessWait& wait, std::stop_token stop = {});

// Empties the slot and, if it held a child, sends it SIGKILL and reaps it, all under the slot's
// lock, so a status call made meanwhile sees the child gone. Never fails; blocks only as long as
// the kernel takes to end the child. Any thread, including the GTK thread at exit.
void stop_local_server(LocalServerSlot& slot);

}  // namespace halvern
