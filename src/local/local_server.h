#pragma once

// The `llama-server` child that serves the local model on 127.0.0.1:8973: started on request,
// waited for until its health probe answers, and killed when stopped or when the application
// ends, however it ends.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "core/result.h"
#include "platform/process.h"

namespace halvern {

// What the local server slot holds. Destroying it kills the child (and its process group) and
// reaps it; the child also receives SIGKILL from the kernel when the application process ends.
class LocalServerHandle {
 public:
  explicit LocalServerHandle(ChildProcess child);
  ChildProcess& child() { return m_child; }
  // Tells this start apart from any later one, even one whose child got the same pid.
  uint64_t serial() const { return m_serial; }

 private:
  ChildProcess m_child;
  uint64_t m_serial;
};

// One GET of `health_url` within `limit` for the whole request: true exactly when a response
// head with a status from 200 to 299 arrives (the body is not awaited). A refused connection,
// another status, the limit passing or `stop` firing give false. Blocks.
bool probe_health(const std::string& health_url, std::chrono::milliseconds limit, std::stop_token stop = {});

// One readiness probe of the local server: GET http://127.0.0.1:8973/health within 3 seconds.
bool server_is_ready(std::stop_token stop = {});

// The readiness wait after starting the program: `probes` times, pause then probe.
struct ReadinessWait {
  int probes = 120;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds probe_limit{3000};
};

// Starts the local server unless one answers already, and waits until it is ready. Returns the
// base URL "http://127.0.0.1:8973/v1":
// - at once when something answers the health probe (even a program this application did not
//   start), or when the slot already holds a child (starting, running or dead: a dead one stays
//   until stopped);
// - after a successful probe of the wait otherwise.
// Fails with "llama-server was not found. Install it with: brew install llama.cpp", `model_path`'s
// messages, "the model has not been downloaded yet" (the weights path is not a regular file),
// "could not start llama-server: {}", "llama-server started but never became ready — the weights
// may be corrupt" (its child is stopped first, unless a stop and a newer start replaced it), or
// "the application is closing" when `stop` fires (the shutdown stops the child).
// The slot's lock is held only to look at or store the handle, never during a pause or a probe.
// Blocks for up to probes × (pause + probe limit); call it from a worker thread.
Result<std::string> local_start(AppState& state, const ReadinessWait& wait, std::stop_token stop = {});

// Empties the slot and, if it held a child, sends it SIGKILL and reaps it, all under the slot's
// lock, so a status call made meanwhile sees the child gone. Never fails; blocks only as long as
// the kernel takes to end the child. Any thread, including the GTK thread at exit.
void stop_local_server(AppState& state);

}  // namespace halvern
