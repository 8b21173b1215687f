#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/command_table.h"
#include "app/gtk/shell.h"
#include "app/invoke_mode.h"
#include "platform/data_dir.h"
#include "store/conversations.h"
#include "store/settings.h"

namespace {

void print_usage() {
  std::fputs(
      "usage: halvern                      open the window\n"
      "       halvern --self-test [--screenshot FILE] [--hold-ms N] [--check-facilities]\n"
      "       halvern invoke NAME [JSON-ARGS]\n"
      "       halvern invoke --batch       (one {\"command\":NAME,\"args\":{...}} per stdin line)\n"
      "       halvern --version\n",
      stderr);
}

// What saves cut short by a killed process left behind. Two folder listings: cheap enough to run
// before the window opens.
void remove_stale_store_temp_files() {
  halvern::remove_stale_settings_temp_files();
  halvern::remove_stale_conversation_temp_files();
}

// Said once per start and left to the user: a folder shared on purpose (a group project folder)
// is theirs to keep, and changing it behind their back could lock out whoever set it up.
void warn_about_shared_data_folders() {
  for (const auto& line : halvern::data_dir_permission_warnings()) {
    std::fprintf(stderr, "halvern: warning: %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern;
  const int64_t started_us = g_get_monotonic_time();
  // Past a file-size limit (RLIMIT_FSIZE) a write raises SIGXFSZ, whose default ends the process
  // without a word. Ignored, the write fails with EFBIG and the save reports it like any other
  // failure. Children get the default back (process spawning resets every signal).
  std::signal(SIGXFSZ, SIG_IGN);
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::printf("Halvern %s\n", HALVERN_VERSION);
    return 0;
  }
  if (first == "invoke") {
    // Before any thread exists, so that none of them can take a signal the shutdown must see.
    block_shutdown_signals();
    InvokeOptions invoke_options{.end_on_signals = true};
    warn_about_shared_data_folders();
    remove_stale_store_temp_files();
    CommandTable table = build_command_table();
    if (argc == 3 && std::strcmp(argv[2], "--batch") == 0) {
      return run_invoke_batch(table, std::cin, std::cout, std::cerr, invoke_options);
    }
    if (argc < 3 || argc > 4) {
      print_usage();
      return 2;
    }
    return run_invoke(table, argv[2], argc == 4 ? argv[3] : "", std::cout, std::cerr, invoke_options);
  }

  gtk::ShellOptions options;
  options.started_us = started_us;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--self-test") {
      options.self_test = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      options.screenshot_path = argv[++i];
    } else if (arg == "--hold-ms" && i + 1 < argc) {
      options.hold_ms = std::atoi(argv[++i]);
    } else if (arg == "--check-facilities") {
      options.check_facilities = true;
    } else {
      print_usage();
      return 2;
    }
  }
  g_set_prgname("com.halvern.app");
  gdk_set_program_class("com.halvern.app");  // WM_CLASS, matched by the launcher entry's StartupWMClass
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fputs("error while running Halvern: cannot open a display\n", stderr);
    return 1;
  }
  warn_about_shared_data_folders();
  // Before the window exists, so before any save of this process can be under way.
  remove_stale_store_temp_files();
  g_set_application_name("Halvern");
  gtk_window_set_default_icon_name("com.halvern.app");
  CommandTable table = build_command_table();
  AppState state;
  return gtk::run_window(table, state, options);
}
