/*
 * Reads a tool call's JSON arguments and the stored project folder into values or failure
 * messages; both argument readers share one lookup, so they accept the same members.
 */
#include "tools/tool_args.h"

#include <fmt/format.h>

namespace halvern {

namespace {

// Null for a non-object, an absent member or a non-string value, so a number counts as missing.
const json* string_member(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> require_project_root(const std::optional<std::string>& project_root) {
  if (!project_root) return fail("No project folder is set. Ask the user to choose one in Settings.");
  return *project_root;
}

Result<std::string> required_string_arg(const json& arguments, std::string_view name) {
  if (const json* member = string_member(arguments, name)) return member->get<std::string>();
  return fail(fmt::format("missing required argument: {}", name));
}

std::optional<std::string> optional_string_arg(const json& arguments, std::string_view name) {
  if (const json* member = string_member(arguments, name)) return member->get<std::string>();
  return std::nullopt;
}

}  // namespace halvern
