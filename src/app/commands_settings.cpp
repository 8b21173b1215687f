#include "app/command_table.h"
#include "app/commands.h"
#include "store/settings.h"

namespace halvern {

void register_settings_commands(CommandTable& table) {
  table.add("get_settings", CommandMode::sync,
            [](CommandContext&, const json&) -> Result<ordered_json> { return encode_settings(load_settings()); });

  table.add("set_settings", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("set_settings", args);
    ASSIGN_OR_RETURN(Settings settings, reader.record<Settings>("settings", decode_settings));
    RETURN_IF_ERROR(save_settings(settings));
    return nullptr;
  });

  table.add("validate_project_root", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("validate_project_root", args);
    ASSIGN_OR_RETURN(std::string path, reader.string("path"));
    ASSIGN_OR_RETURN(std::string canonical, validate_project_root(path));
    return canonical;
  });
}

}  // namespace halvern
