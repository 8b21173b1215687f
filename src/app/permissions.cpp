/*
 * Builds the window's allow-lists from JSON text with the required keys window, commands and
 * facilities, and formats the denial message that callers return.
 */
#include "app/permissions.h"

#include <fmt/format.h>

#include "core/json.h"
#include "permissions_data.h"

namespace halvern {

Result<Permissions> Permissions::parse(std::string_view text) {
  ASSIGN_OR_RETURN(json value, parse_strict(text));
  RecordReader reader(value);
  std::string window = reader.required_string("window");
  auto commands = reader.required_string_array("commands");
  auto facilities = reader.required_string_array("facilities");
  // Missing or mistyped keys surface here, before the window name is checked.
  RETURN_IF_ERROR(reader.finish());
  if (window != "main") return fail(fmt::format("permissions are for window {}, not main", window));
  Permissions permissions;
  // Repeated names collapse into one set entry.
  permissions.m_commands.insert(commands.begin(), commands.end());
  permissions.m_facilities.insert(facilities.begin(), facilities.end());
  return permissions;
}

Result<Permissions> Permissions::embedded() {
  auto parsed = parse(kEmbeddedPermissions);
  // Errors are prefixed with the source-tree file name.
  if (!parsed) return fail(fmt::format("{} is invalid: {}", kPermissionsFile, parsed.error()));
  return parsed;
}

std::string permission_denied_message(std::string_view what) {
  return fmt::format("{} is not allowed for window main (see {})", what, kPermissionsFile);
}

}  // namespace halvern
