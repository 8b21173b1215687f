/*
 * Holds the table of named commands, builds it from each area's register function, and runs one
 * call either inline or as a task of the shared AppState. dispatch_command looks the name up, runs
 * the body through run_guarded so any exception becomes a failure result, and hands that result to
 * reply. ArgReader gives every command the same "invalid args" message, naming the argument and
 * the command.
 */
#include "app/command_table.h"

#include <exception>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/endpoints.h"

namespace halvern {

void CommandTable::add(std::string name, CommandMode mode, CommandBody body) {
  std::string key = name;
  // The key is copied before `name` is moved into the Command. insert_or_assign makes a later
  // registration of the same name replace the earlier one.
  m_commands.insert_or_assign(std::move(key), Command{std::move(name), mode, std::move(body)});
}

const Command* CommandTable::find(std::string_view name) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = m_commands.find(name);
  return it == m_commands.end() ? nullptr : &it->second;
}

// Registration order matters only for a name registered twice: the later area's command wins.
CommandTable build_command_table(const Endpoints& endpoints) {
  CommandTable table;
  register_settings_commands(table);
  register_store_commands(table);
  register_stream_commands(table, endpoints);
  register_tools_commands(table);
  register_local_commands(table, endpoints);
  return table;
}

std::string unknown_command_message(std::string_view name) { return fmt::format("command {} not found", name); }

std::string ArgReader::invalid(std::string_view name, std::string_view problem) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, m_command, problem);
}

Result<json> ArgReader::value(std::string_view name) const {
  if (!m_args.is_object()) {
    return fail(invalid(name, fmt::format("invalid type: {}, expected a map", describe_json_type(m_args))));
  }
  auto it = m_args.find(name);
  if (it == m_args.end()) return fail(invalid(name, fmt::format("command {} missing required key {}", m_command, name)));
  return *it;
}

Result<std::string> ArgReader::string(std::string_view name) const {
  ASSIGN_OR_RETURN(json raw, value(name));
  if (!raw.is_string()) {
    return fail(invalid(name, fmt::format("invalid type: {}, expected a string", describe_json_type(raw))));
  }
  return raw.get<std::string>();
}

Result<bool> ArgReader::optional_bool(std::string_view name, bool fallback) const {
  if (!m_args.is_object()) {
    return fail(invalid(name, fmt::format("invalid type: {}, expected a map", describe_json_type(m_args))));
  }
  auto it = m_args.find(name);
  // A missing member and an explicit null both give the fallback. Any other non-boolean value
  // fails.
  if (it == m_args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) {
    return fail(invalid(name, fmt::format("invalid type: {}, expected a boolean", describe_json_type(*it))));
  }
  return it->get<bool>();
}

namespace {

// Nothing a library throws may cross into a GTK callback or end a worker thread silently.
Result<ordered_json> run_guarded(const Command& command, CommandContext& context, const json& args) {
  try {
    return command.body(context, args);
  } catch (const std::exception& error) {
    return fail(fmt::format("command {} failed: {}", command.name, error.what()));
  } catch (...) {
    return fail(fmt::format("command {} failed", command.name));
  }
}

}  // namespace

void dispatch_command(const CommandTable& table, CommandContext context, std::string_view name, json args,
                      std::function<void(Result<ordered_json>)> reply) {
  const Command* command = table.find(name);
  if (!command) {
    reply(fail(unknown_command_message(name)));
    return;
  }
  if (command->mode == CommandMode::sync) {
    reply(run_guarded(*command, context, args));
    return;
  }
  // The task holds its own copy of the context, so setting `stop` to the task's token leaves the
  // caller's context untouched. Args and reply are moved in, so both calls of reply happen on the
  // worker thread.
  context.state.tasks.spawn([command, context, args = std::move(args), reply = std::move(reply)](std::stop_token stop) mutable {
    context.stop = stop;
    reply(run_guarded(*command, context, args));
  });
}

}  // namespace halvern
