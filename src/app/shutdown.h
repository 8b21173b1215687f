#pragma once

#include "app/app_state.h"

namespace halvern {

// What ending the application does to the back end, for every transport: asks running tasks
// (streams, downloads) to stop, waits for them, and stops the local server if one runs.
// Blocks the calling thread until all of that has finished.
void shutdown_app_state(AppState& state);

}  // namespace halvern
