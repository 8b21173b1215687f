#pragma once

#include <map>
#include <string>
#include <vector>

namespace halvern::testing {

struct ProcessOutput {
  int exit_status = -1;  // the exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with `input` on standard input and extra environment variables,
// and collects both output streams. For black-box tests of the real binary.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {});

// Runs the halvern binary built with the tests: `halvern invoke NAME ARGS`.
ProcessOutput run_invoke(const std::string& name, const std::string& args_json,
                         const std::map<std::string, std::string>& env = {});

}  // namespace halvern::testing
