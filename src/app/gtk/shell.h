#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command_table.h"

namespace halvern::gtk {

struct WindowSize {
  int width;
  int height;
};
// In logical pixels: the window's size at start, and the least the window manager lets it shrink to.
inline constexpr WindowSize kInitialWindowSize{1180, 780};
inline constexpr WindowSize kMinimumWindowSize{720, 520};

struct ShellOptions {
  // Exit 0 once the page reports that its start-up finished (and the security policy holds),
  // non-zero on any failure or after 30 seconds.
  bool self_test = false;
  // With self_test: a PNG of the page, written before exiting.
  std::optional<std::string> screenshot_path;
  // With self_test: stay open (idle) this long after passing, for memory measurements.
  int hold_ms = 0;
  // With self_test: also open, read and answer every dialog the page can ask for and click links
  // of every kind (see FacilityCheck). Links the policy sends out are recorded, not opened.
  bool check_facilities = false;
  // g_get_monotonic_time() when main() began; self-test reports "ready_ms=N" from it.
  int64_t started_us = 0;
};

// Builds the window "main" with the embedded page and runs the GTK main loop until the window is
// destroyed. Must be called on the thread that initialised GTK. Returns the process exit status.
int run_window(const CommandTable& table, AppState& state, const ShellOptions& options);

}  // namespace halvern::gtk
