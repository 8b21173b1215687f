#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/endpoints.h"
#include "app/event_sink.h"
#include "core/json.h"
#include "core/result.h"

namespace halvern {

enum class CommandMode { sync, async };

// What a command body receives besides its JSON arguments.
struct CommandContext {
  AppState& state;
  EventSink& events;
  // Requested when the application is closing; async bodies that block for long watch it.
  // Sync bodies get a token that is never requested.
  std::stop_token stop = {};
};

// A command body: decodes its arguments (in declaration order, through `ArgReader`) and returns
// the result as JSON or the failure message. Async bodies run on a worker thread; they may
// start further tasks on `state.tasks`, which transports wait for where they need to.
using CommandBody = std::function<Result<ordered_json>(CommandContext&, const json& args)>;

struct Command {
  std::string name;
  CommandMode mode;
  CommandBody body;
};

class CommandTable {
 public:
  void add(std::string name, CommandMode mode, CommandBody body);
  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& commands() const { return m_commands; }

 private:
  std::map<std::string, Command, std::less<>> m_commands;
};

// The table with every command of the application.
// Every command, reaching the given addresses (the production ones by default).
CommandTable build_command_table(const Endpoints& endpoints = Endpoints{});

// Message for a name that is not in the table.
std::string unknown_command_message(std::string_view name);

// Decodes one named argument; the failure is the command surface's "invalid args" message.
class ArgReader {
 public:
  ArgReader(std::string_view command, const json& args) : m_command(command), m_args(args) {}

  Result<std::string> string(std::string_view name) const;
  // The raw member, for arguments of any JSON type.
  Result<json> value(std::string_view name) const;
  // A boolean that callers may leave out (null counts as left out).
  Result<bool> optional_bool(std::string_view name, bool fallback) const;
  // The member decoded by `decode` (a record reader returning Result<T>).
  template <typename T, typename Decode>
  Result<T> record(std::string_view name, Decode decode) const {
    ASSIGN_OR_RETURN(json raw, value(name));
    auto decoded = decode(raw);
    if (!decoded) return fail(invalid(name, decoded.error()));
    return std::move(*decoded);
  }

  std::string invalid(std::string_view name, std::string_view problem) const;

 private:
  std::string_view m_command;
  const json& m_args;
};

// Runs one call as a transport would: looks the name up, then runs the body inline (sync) or on
// a worker of `context.state.tasks` (async). `reply` is called exactly once, on the calling thread
// for sync commands and unknown names, on the worker thread for async ones.
void dispatch_command(const CommandTable& table, CommandContext context, std::string_view name, json args,
                      std::function<void(Result<ordered_json>)> reply);

}  // namespace halvern
