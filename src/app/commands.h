#pragma once

// Each area adds its commands to the table; `build_command_table` calls every function here.

namespace halvern {

class CommandTable;
struct Endpoints;

void register_settings_commands(CommandTable& table);
void register_store_commands(CommandTable& table);
void register_stream_commands(CommandTable& table, const Endpoints& endpoints);
void register_tools_commands(CommandTable& table);
void register_local_commands(CommandTable& table, const Endpoints& endpoints);

}  // namespace halvern
