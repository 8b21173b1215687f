#include "app/shutdown.h"

#include "local/local_server.h"

namespace halvern {

void shutdown_app_state(AppState& state) {
  state.tasks.request_stop_all();
  // The server goes first, so a task slow to notice its stop cannot keep it alive.
  stop_local_server(state.local_server);
  state.tasks.wait_idle();
  // A start that was between launching its child and storing it has stored it by now.
  stop_local_server(state.local_server);
}

}  // namespace halvern
