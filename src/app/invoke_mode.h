#pragma once

#include <istream>
#include <ostream>
#include <string_view>

#include "app/command_table.h"

namespace halvern {

// `halvern invoke NAME [JSON-ARGS]`: runs one command through the table, prints every event as
// {"event":NAME,"payload":...} and then the result as the last stdout line, each compact JSON.
// Waits for everything the command started. Returns the process exit status (0, or 1 with the
// failure message on `err`).
int run_invoke(const CommandTable& table, std::string_view name, std::string_view args_text, std::ostream& out,
               std::ostream& err);

// `halvern invoke --batch`: one {"command":NAME,"args":{...}} object per input line, run in order in
// one AppState; each outcome is {"command":NAME,"result":...} or {"command":NAME,"error":"..."}.
// Returns 0 when every command succeeded, else 1.
int run_invoke_batch(const CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace halvern
