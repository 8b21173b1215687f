#include "app/command_table.h"
#include "app/commands.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"

namespace halvern {

void register_tools_commands(CommandTable& table) {
  table.add("tool_specs", CommandMode::sync,
            [](CommandContext&, const json&) -> Result<ordered_json> { return tool_specs_json(); });

  // Runs on its own worker thread: the tools block on files and programs.
  table.add("run_tool", CommandMode::async, [](CommandContext& context, const json& args) -> Result<ordered_json> {
    ArgReader reader("run_tool", args);
    ASSIGN_OR_RETURN(std::string name, reader.string("name"));
    ASSIGN_OR_RETURN(json arguments, reader.value("arguments"));
    // The user's choice on the approval card, never the model's: it is not among the arguments.
    ASSIGN_OR_RETURN(bool network, reader.optional_bool("network", false));
    return encode_tool_result(run_tool(name, arguments, context.stop, network));
  });

  // What the card says about the box a command would run in, and whether it can be made at all.
  table.add("sandbox_status", CommandMode::async, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("sandbox_status", args);
    ASSIGN_OR_RETURN(bool network, reader.optional_bool("network", false));
    Settings settings = load_settings();
    CommandIsolation isolation = isolation_from_settings(settings, network);
    ordered_json out = ordered_json::object();
    out["sandboxed"] = isolation.sandboxed;
    out["text"] = sandbox_state_text(isolation);
    if (auto problem = probe_sandbox(isolation, settings.project_root)) out["unavailable"] = *problem;
    return out;
  });
}

}  // namespace halvern
