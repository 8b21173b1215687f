#include "tools/dispatch.h"

#include <fmt/format.h>

#include "store/settings.h"
#include "tools/command_runner.h"
#include "tools/file_tools.h"
#include "tools/search.h"
#include "tools/tool_args.h"

namespace halvern {

namespace {

// Unwraps a preliminary check, or ends the call with its message.
#define TOOL_CHECK(lhs, expr)                                                  \
  auto HALVERN_CONCAT(check_, __LINE__) = (expr);                              \
  if (!HALVERN_CONCAT(check_, __LINE__))                                       \
    return ToolResult::failure(std::move(HALVERN_CONCAT(check_, __LINE__)).error()); \
  lhs = std::move(*HALVERN_CONCAT(check_, __LINE__))

ToolResult dispatch_checked(const std::string& name, const json& arguments, const std::optional<std::string>& project_root,
                            const WebToolBodies& web, std::stop_token stop) {
  if (name == "read_file") {
    TOOL_CHECK(std::string root, require_project_root(project_root));
    TOOL_CHECK(std::string path, required_string_arg(arguments, "path"));
    return read_file(root, path);
  }
  if (name == "write_file") {
    TOOL_CHECK(std::string root, require_project_root(project_root));
    TOOL_CHECK(std::string path, required_string_arg(arguments, "path"));
    TOOL_CHECK(std::string content, required_string_arg(arguments, "content"));
    return write_file(root, path, content);
  }
  if (name == "list_dir") {
    std::string path = optional_string_arg(arguments, "path").value_or(".");
    TOOL_CHECK(std::string root, require_project_root(project_root));
    return list_dir(root, path);
  }
  if (name == "search_project") {
    std::optional<std::string> glob = optional_string_arg(arguments, "glob");
    TOOL_CHECK(std::string root, require_project_root(project_root));
    TOOL_CHECK(std::string pattern, required_string_arg(arguments, "pattern"));
    return search_project(root, pattern, glob);
  }
  if (name == "run_command") {
    CommandArgs command_args = read_command_args(arguments);
    TOOL_CHECK(std::string root, require_project_root(project_root));
    TOOL_CHECK(std::string program, required_string_arg(arguments, "program"));
    return run_command(root, program, command_args, stop);
  }
  if (name == "web_fetch") {
    TOOL_CHECK(std::string url, required_string_arg(arguments, "url"));
    return web.web_fetch(url, stop);
  }
  if (name == "web_search") {
    TOOL_CHECK(std::string query, required_string_arg(arguments, "query"));
    return web.web_search(query, stop);
  }
  return ToolResult::failure(fmt::format("unknown tool: {}", name));
}

#undef TOOL_CHECK

}  // namespace

ToolResult dispatch_tool(const std::string& name, const json& arguments, const std::optional<std::string>& project_root,
                         const WebToolBodies& web, std::stop_token stop) {
  // A tool body that throws (an allocation failure, a library's exception) is still a tool result:
  // the call itself never fails because of the tool.
  try {
    return dispatch_checked(name, arguments, project_root, web, stop);
  } catch (const std::exception& error) {
    return ToolResult::failure(fmt::format("{} failed: {}", name, error.what()));
  } catch (...) {
    return ToolResult::failure(fmt::format("{} failed", name));
  }
}

ToolResult run_tool(const std::string& name, const json& arguments, std::stop_token stop) {
  return dispatch_tool(name, arguments, load_settings().project_root, production_web_tool_bodies(), stop);
}

}  // namespace halvern
