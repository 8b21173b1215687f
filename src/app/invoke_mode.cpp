#include "app/invoke_mode.h"

#include <future>
#include <mutex>
#include <string>

#include "app/shutdown.h"

namespace halvern {

namespace {

// Prints events as lines; events come from worker threads, so lines are written whole under a lock.
class LinePrinter final : public EventSink {
 public:
  explicit LinePrinter(std::ostream& out) : m_out(out) {}

  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json line = ordered_json::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(dump_compact(line));
  }

  void write_line(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_out << text << '\n';
    m_out.flush();
  }

 private:
  std::mutex m_mutex;
  std::ostream& m_out;
};

// Runs one call and everything it started to completion.
Result<ordered_json> run_to_completion(const CommandTable& table, AppState& state, EventSink& events,
                                       std::string_view name, json args) {
  std::promise<Result<ordered_json>> outcome;
  auto future = outcome.get_future();
  dispatch_command(table, CommandContext{state, events}, name, std::move(args),
                   [&outcome](Result<ordered_json> result) { outcome.set_value(std::move(result)); });
  Result<ordered_json> result = future.get();
  state.tasks.wait_idle();
  return result;
}

}  // namespace

int run_invoke(const CommandTable& table, std::string_view name, std::string_view args_text, std::ostream& out,
               std::ostream& err) {
  auto args = parse_strict(args_text.empty() ? std::string_view("{}") : args_text);
  if (!args) {
    err << "invalid JSON arguments: " << args.error() << '\n';
    return 1;
  }
  LinePrinter printer(out);
  AppState state;
  Result<ordered_json> result = run_to_completion(table, state, printer, name, std::move(*args));
  shutdown_app_state(state);
  if (!result) {
    err << result.error() << '\n';
    return 1;
  }
  printer.write_line(dump_compact(*result));
  return 0;
}

int run_invoke_batch(const CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err) {
  LinePrinter printer(out);
  AppState state;
  bool all_ok = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ordered_json outcome = ordered_json::object();
    auto request = parse_strict(line);
    std::string name;
    json args = json::object();
    std::string problem;
    if (!request) {
      problem = "invalid batch line: " + request.error();
    } else if (!request->is_object() || !request->contains("command") || !(*request)["command"].is_string()) {
      problem = "invalid batch line: expected {\"command\": NAME, \"args\": {...}}";
    } else {
      name = (*request)["command"].get<std::string>();
      if (request->contains("args")) args = (*request)["args"];
    }
    outcome["command"] = name;
    if (!problem.empty()) {
      outcome["error"] = problem;
      all_ok = false;
    } else {
      Result<ordered_json> result = run_to_completion(table, state, printer, name, std::move(args));
      if (result) {
        outcome["result"] = *result;
      } else {
        outcome["error"] = result.error();
        all_ok = false;
      }
    }
    printer.write_line(dump_compact(outcome));
  }
  shutdown_app_state(state);
  if (!all_ok) err << "one or more commands failed\n";
  return all_ok ? 0 : 1;
}

}  // namespace halvern
