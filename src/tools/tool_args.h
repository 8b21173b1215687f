#pragma once

// Reading the arguments of a tool call. The arguments are whatever JSON the model produced:
// anything that is not an object has no members, and members a tool does not know are ignored.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace halvern {

// The project folder as stored in the settings, or "No project folder is set. Ask the user to
// choose one in Settings." when there is none.
Result<std::string> require_project_root(const std::optional<std::string>& project_root);

// The member's string value, or "missing required argument: {}" (the member name) when the member
// is absent or is not a JSON string.
Result<std::string> required_string_arg(const json& arguments, std::string_view name);

// The member's string value when it is a JSON string; any other value counts as absent.
std::optional<std::string> optional_string_arg(const json& arguments, std::string_view name);

}  // namespace halvern
