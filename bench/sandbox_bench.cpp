// What the sandbox adds to starting a command: run_command with `true`, in the bubblewrap box and
// without it, interleaved so that both see the same machine load.
// usage: sandbox_bench [runs=200]
// Prints the median and the 90th percentile of each, the milliseconds the box adds at the median
// and the ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/command_runner.h"

namespace fs = std::filesystem;
using namespace halvern;

namespace {

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double time_run(const std::string& project, const CommandIsolation& isolation) {
  auto start = std::chrono::steady_clock::now();
  ToolResult result = run_command(project, "true", CommandArgs{}, isolation);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok || result.output.find("[exit 0]") == std::string::npos) {
    std::fprintf(stderr, "run failed: %s\n", result.output.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) runs = 200;
  std::string pattern = (fs::temp_directory_path() / "halvern-sandbox-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::string project = pattern;

  CommandIsolation boxed;
  CommandIsolation plain{.sandboxed = false};
  for (int i = 0; i < 5; ++i) {  // page cache and the spawner thread warm for both
    time_run(project, boxed);
    time_run(project, plain);
  }
  std::vector<double> boxed_ms, plain_ms;
  for (int i = 0; i < runs; ++i) {
    boxed_ms.push_back(time_run(project, boxed));
    plain_ms.push_back(time_run(project, plain));
  }
  fs::remove_all(project);

  double boxed_median = percentile(boxed_ms, 0.5), plain_median = percentile(plain_ms, 0.5);
  std::printf("runs %d\n", runs);
  std::printf("unsandboxed  median %7.2f ms  p90 %7.2f ms\n", plain_median, percentile(plain_ms, 0.9));
  std::printf("sandboxed    median %7.2f ms  p90 %7.2f ms\n", boxed_median, percentile(boxed_ms, 0.9));
  std::printf("added at the median %.2f ms; ratio %.2f\n", boxed_median - plain_median, boxed_median / plain_median);
  return 0;
}
