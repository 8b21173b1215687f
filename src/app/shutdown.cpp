#include "app/shutdown.h"

namespace halvern {

void shutdown_app_state(AppState& state) {
  state.tasks.request_stop_all();
  state.tasks.wait_idle();
}

}  // namespace halvern
