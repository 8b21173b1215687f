#include "tools/command_runner.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/child_output.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "tools/sandbox.h"

namespace halvern {

namespace {

constexpr std::array<std::string_view, 13> kBlockedPrograms = {
    "rm", "rmdir", "shutdown", "reboot", "halt", "mkfs", "diskutil", "fdisk", "format", "dd", "killall", "chown", "chmod"};

// Enough raw bytes of a stream to cut its decoded text exactly at kCommandStreamLimit: decoding
// turns every raw byte into at least one byte, and only the last few raw bytes of a prefix can
// decode differently from the whole stream, so any prefix longer than the limit plus a character
// gives the same first kCommandStreamLimit decoded bytes and the same decision to truncate.
constexpr size_t kKeptRawBytes = 2 * kCommandStreamLimit;

std::string stream_text(const CapturedStream& stream) { return truncate_output(decode_utf8_lossy(stream.bytes)); }

}  // namespace

CommandArgs read_command_args(const json& arguments) {
  CommandArgs read;
  if (!arguments.is_object()) return read;
  if (auto it = arguments.find("args"); it != arguments.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) read.args.push_back(element.get<std::string>());
    }
  }
  if (auto it = arguments.find("timeout_ms"); it != arguments.end()) {
    std::optional<uint64_t> value;
    if (it->is_number_unsigned()) {
      value = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      value = static_cast<uint64_t>(it->get<int64_t>());
    }
    if (value) read.timeout_ms = std::clamp(*value, kMinCommandTimeoutMs, kMaxCommandTimeoutMs);
  }
  return read;
}

std::string blocked_list_stem(std::string_view program) {
  while (program.size() > 1 && program.ends_with('/')) program.remove_suffix(1);
  size_t slash = program.rfind('/');
  std::string_view last = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  size_t dot = last.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
  return lowercase_unicode(decode_utf8_lossy(stem));
}

bool is_blocked_program(std::string_view program) {
  std::string stem = blocked_list_stem(program);
  for (auto blocked : kBlockedPrograms) {
    if (stem == blocked) return true;
  }
  return false;
}

std::string truncate_output(std::string text) {
  if (text.size() <= kCommandStreamLimit) return text;
  text.resize(cut_at_char_boundary(text, kCommandStreamLimit).size());
  text += "\n[output truncated]";
  return text;
}

ToolResult run_command(const std::string& project_root, const std::string& program, const CommandArgs& arguments,
                       const CommandIsolation& isolation, std::stop_token stop) {
  if (trim_unicode(program).empty()) return ToolResult::failure("program is empty");
  if (is_blocked_program(program)) {
    return ToolResult::failure(fmt::format(
        "`{}` is on the blocked list and will not be run from here. If you need to remove a file, tell the user "
        "which one and why.",
        program));
  }
  // One absolute folder for the lookup and the run, so that "./tool" (or a relative PATH entry)
  // names the copy the program runs beside, never one in the application's own folder.
  std::filesystem::path root(project_root);
  if (root.is_relative()) {
    std::error_code error;
    if (auto absolute = std::filesystem::absolute(root, error); !error) root = absolute;
  }
  auto found = find_executable_from(program, root);
  if (!found) return ToolResult::failure(fmt::format("`{}` is not installed or not on PATH", program));

  SpawnOptions options;
  std::optional<UniqueFd> filter;
  if (isolation.sandboxed) {
    auto bwrap = isolation.bubblewrap ? std::optional(*isolation.bubblewrap) : find_executable("bwrap");
    std::error_code error;
    if (!bwrap || !std::filesystem::is_regular_file(*bwrap, error)) {
      return ToolResult::failure(sandbox_missing_message(program));
    }
    if (isolation.network) {
      auto made = unix_socket_filter();
      if (!made) return ToolResult::failure(sandbox_failed_message(program, made.error()));
      filter = std::move(*made);
      options.inherited_fds.push_back(filter->get());
    }
    options.program = *bwrap;
    options.args = bubblewrap_arguments(sandbox_layout(root), isolation.network, *found, arguments.args,
                                        filter ? std::optional(3) : std::nullopt);
  } else {
    options.program = *found;
    options.args = arguments.args;
    // Without the box's PID namespace, a supervisor ends what left the group (setsid daemons) too.
    options.supervise_descendants = true;
  }
  options.working_dir = root;
  options.environment = command_environment(isolation.sandboxed);
  options.output = ChildOutput::pipes;
  // Its own group, so that when it exits, or at the time limit, the helpers it started die with it;
  // and it dies with the application, however that ends. In the box, bwrap's end takes its whole
  // PID namespace along, helpers that left the group too.
  options.group = ChildGroup::own;
  options.parent_death = ParentDeath::kill_child;
  auto child = ChildProcess::spawn(options);
  if (!child) return ToolResult::failure(fmt::format("could not start `{}`: {}", program, child.error()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(arguments.timeout_ms);

  auto run = collect_child_output(*child, deadline, stop, kKeptRawBytes);
  if (!run) return ToolResult::failure(fmt::format("`{}` failed: {}", program, run.error()));
  if (run->end == WaitEnd::timed_out) {
    return ToolResult::failure(
        fmt::format("`{}` did not finish within {}s and was stopped", program, arguments.timeout_ms / 1000));
  }
  if (run->end == WaitEnd::stopped) {
    return ToolResult::failure(fmt::format("`{}` failed: {}", program, "stopped because the application is closing"));
  }

  if (isolation.sandboxed && run->status->exited()) {
    if (auto setup = bubblewrap_setup_error(run->status->code(), run->err.bytes)) {
      if (setup->starts_with("execvp ")) {
        return ToolResult::failure(fmt::format(
            "`{}` could not be started in the sandbox: {} (the sandbox hides the home folder except the project and "
            "a few tool folders)",
            program, setup->substr(7)));
      }
      return ToolResult::failure(sandbox_failed_message(program, *setup));
    }
  }

  std::string out = stream_text(run->out);
  std::string err = stream_text(run->err);
  std::string exit_text = run->status->exited() ? std::to_string(run->status->code()) : "killed by signal";
  std::string joined_args;
  for (size_t i = 0; i < arguments.args.size(); ++i) {
    if (i) joined_args += ' ';
    joined_args += arguments.args[i];
  }
  std::string output = fmt::format("$ {} {}\n[exit {}]\n", program, joined_args, exit_text);
  bool printed = false;
  if (!trim_unicode(out).empty()) {
    output += "\n--- stdout ---\n";
    output += out;
    printed = true;
  }
  if (!trim_unicode(err).empty()) {
    output += "\n--- stderr ---\n";
    output += err;
    printed = true;
  }
  if (!printed) output += "\n(no output)";
  return ToolResult::success(std::move(output));
}

}  // namespace halvern
