#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvern {

// What the window "main" may call: the commands and the shell facilities listed in the
// permissions file of the source tree, which is compiled into the binary.
class Permissions {
 public:
  static Result<Permissions> parse(std::string_view text);
  static Result<Permissions> embedded();

  bool allows_command(std::string_view name) const { return m_commands.contains(std::string(name)); }
  bool allows_facility(std::string_view name) const { return m_facilities.contains(std::string(name)); }
  const std::set<std::string>& commands() const { return m_commands; }

 private:
  std::set<std::string> m_commands;
  std::set<std::string> m_facilities;
};

// The source-tree path of the permissions file, named by the page's start-up banner.
inline constexpr std::string_view kPermissionsFile = "permissions/main.json";

std::string permission_denied_message(std::string_view what);

}  // namespace halvern
