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
    return encode_tool_result(run_tool(name, arguments, context.stop));
  });
}

}  // namespace halvern
