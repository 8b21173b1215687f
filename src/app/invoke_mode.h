#pragma once

#include <istream>
#include <ostream>
#include <string_view>

#include "app/command_table.h"

namespace halvern {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it starts
// afterwards. Call it first thing in main before invoke mode with `end_on_signals`: a signal that
// some thread left unblocked would end the process without the shutdown.
void block_shutdown_signals();

struct InvokeOptions {
  // SIGINT, SIGTERM or SIGHUP (blocked beforehand by block_shutdown_signals) run the window's
  // shutdown (running commands and the local server are stopped) and then end the process with
  // status 128 + the signal's number.
  bool end_on_signals = false;
};

// `halvern invoke NAME [JSON-ARGS]`: runs one command through the table, prints every event as
// {"event":NAME,"payload":...} and then the result as the last stdout line, each compact JSON.
// Waits for everything the command started. Returns the process exit status (0, or 1 with the
// failure message on `err`).
int run_invoke(const CommandTable& table, std::string_view name, std::string_view args_text, std::ostream& out,
               std::ostream& err, InvokeOptions options = {});

// `halvern invoke --batch`: one {"command":NAME,"args":{...}} object per input line, run in order in
// one AppState; each outcome is {"command":NAME,"result":...} or {"command":NAME,"error":"..."}.
// Returns 0 when every command succeeded, else 1.
int run_invoke_batch(const CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err,
                     InvokeOptions options = {});

}  // namespace halvern
