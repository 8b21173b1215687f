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
    ASSIGN_OR_RETURN(Settings stored, save_settings(settings));
    // Null as ever when there is nothing to tell; otherwise the folder as stored when it differs
    // from the text sent (the page keeps it, so later saves do not resolve the text again) and a
    // warning about a folder that opens up everything.
    ordered_json told = ordered_json::object();
    if (stored.project_root != settings.project_root) told["project_root"] = *stored.project_root;
    if (stored.project_root && !stored.project_root->empty()) {
      if (std::string warning = project_root_warning(*stored.project_root); !warning.empty()) told["warning"] = warning;
    }
    if (told.empty()) return nullptr;
    return told;
  });

  table.add("validate_project_root", CommandMode::sync, [](CommandContext&, const json& args) -> Result<ordered_json> {
    ArgReader reader("validate_project_root", args);
    ASSIGN_OR_RETURN(std::string path, reader.string("path"));
    ASSIGN_OR_RETURN(std::string canonical, validate_project_root(path));
    return canonical;
  });
}

}  // namespace halvern
