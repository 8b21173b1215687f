/*
 * Runs commands from the command line without a window, using the same dispatch_command as the GTK
 * bridge and printing through a LinePrinter. run_to_completion turns the asynchronous callback
 * into a blocking call. It then waits until every task the command spawned has ended, so all
 * events reach stdout before the result line. SignalShutdown, active only when asked for, lets a
 * blocked shutdown signal stop the state's tasks and server before the process exits. It is
 * declared after the AppState, so it is joined before that state is destroyed.
 */
#include "app/invoke_mode.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/shutdown.h"

namespace halvern {

namespace {

// Prints events as lines; events come from worker threads, so lines are written whole under a lock.
class LinePrinter final : public EventSink {
 public:
  explicit LinePrinter(std::ostream& out) : m_out(out) {}

  // Each event becomes one compact object, e.g. {"event":"chat:event","payload":{...}}.
  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json line = ordered_json::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(dump_compact(line));
  }

  // The result and batch outcomes go through the same lock as events from worker threads. The
  // flush makes each line visible at once.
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
  // Blocks until the callback fires, possibly on another thread; the promise on this frame
  // outlives that wait.
  Result<ordered_json> result = future.get();
  // Waiting for idle after the result means a command that returns at once but spawned a stream
  // still finishes here.
  state.tasks.wait_idle();
  return result;
}

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for a shutdown signal on a thread of its own while invoke mode runs; on one, stops what
// the state runs and ends the process. Checks every 100 ms whether it should stop waiting, so that
// it can be joined without being sent anything.
class SignalShutdown {
 public:
  SignalShutdown(AppState& state, bool enabled) {
    if (!enabled) return;
    m_thread = std::jthread([this, &state](std::stop_token stop) {
      sigset_t set = shutdown_signals();
      // On a 100 ms timeout sigtimedwait returns -1 and the loop rechecks the stop token, so the
      // jthread destructor joins within about that long.
      timespec tick = {0, 100'000'000};
      while (!stop.stop_requested()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig <= 0) continue;
        shutdown_app_state(state);
        // _Exit skips destructors and atexit handlers. The status is 128 plus the signal number,
        // e.g. 143 for SIGTERM (15).
        std::_Exit(128 + sig);
      }
    });
  }

 private:
  std::jthread m_thread;
};

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_signals();
  // sigtimedwait only collects blocked signals, so this mask is what lets SignalShutdown receive
  // them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_invoke(const CommandTable& table, std::string_view name, std::string_view args_text, std::ostream& out,
               std::ostream& err, InvokeOptions options) {
  auto args = parse_strict(args_text.empty() ? std::string_view("{}") : args_text);
  if (!args) {
    err << "invalid JSON arguments: " << args.error() << '\n';
    return 1;
  }
  LinePrinter printer(out);
  AppState state;
  SignalShutdown on_signal(state, options.end_on_signals);
  Result<ordered_json> result = run_to_completion(table, state, printer, name, std::move(*args));
  // Runs before the result is printed, whether or not the command failed.
  shutdown_app_state(state);
  if (!result) {
    err << result.error() << '\n';
    return 1;
  }
  printer.write_line(dump_compact(*result));
  return 0;
}

int run_invoke_batch(const CommandTable& table, std::istream& in, std::ostream& out, std::ostream& err,
                     InvokeOptions options) {
  LinePrinter printer(out);
  AppState state;
  SignalShutdown on_signal(state, options.end_on_signals);
  bool all_ok = true;
  std::string line;
  while (std::getline(in, line)) {
    // Lines of only spaces, tabs or carriage returns are skipped and give no outcome.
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
    // An invalid line still yields an outcome, with an empty command name, and the batch goes on
    // to the next line.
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
