// search_project against ripgrep on the same generated tree and patterns, in the same run.
// usage: search_project_bench [rounds] [ours]   (needs `rg` on PATH; "ours" skips it, for profiling)
// Prints, per pattern, the median time of each and the ratio ours / rg.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/child_output.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "tools/search.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace halvern;

namespace {

// Exactly 32 words: generate_tree picks handler names with `file_index % 32`, which stays inside
// this array.
const char* const kWords[] = {"let",    "mut",     "value",  "self",   "return", "match",  "Some",   "None",
                              "config", "buffer",  "index",  "count",  "parse",  "render", "stream", "error",
                              "result", "context", "handle", "token",  "format", "write",  "read",   "update",
                              "state",  "events",  "string", "vector", "length", "offset", "cursor", "node"};

// 4000 files of about 10 KB in 40 folders of 10 subfolders: code-like lines of 20 to 80 bytes.
// 120 files get one "process_request(" call and 150 get a "fn <name>_handler(" definition.
size_t generate_tree(const fs::path& root) {
  // The fixed seed builds the same tree every run, so timings compare across runs.
  std::mt19937 random(42);
  size_t bytes = 0;
  int file_index = 0;
  for (int a = 0; a < 40; ++a) {
    for (int b = 0; b < 10; ++b) {
      fs::path folder = root / ("mod" + std::to_string(a)) / ("part" + std::to_string(b));
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f, ++file_index) {
        std::string text;
        while (text.size() < 10000) {
          // Indentation is 0 to 14 spaces, always even.
          std::string line(static_cast<size_t>(random() % 8) * 2, ' ');
          size_t words = 3 + random() % 8;
          for (size_t w = 0; w < words; ++w) {
            // Words are joined by "." one time in four, otherwise by a space. Lines end with ";"
            // one time in three, otherwise with " {".
            if (w) line += (random() % 4 == 0) ? "." : " ";
            line += kWords[random() % std::size(kWords)];
          }
          line += (random() % 3 == 0) ? ";" : " {";
          text += line + "\n";
        }
        // File indices run from 0 to 3999. The call goes into indices 0, 33, 66 … 3993.
        if (file_index % 33 == 0) text += "    server.process_request(&incoming);\n";
        // File 27 gets "fn vector_handler(". Names taken from the capitalised words Some and None
        // do not match the regex pattern's [a-z]+.
        if (file_index % 27 == 0) text += "fn " + std::string(kWords[file_index % 32]) + "_handler(req: Request) {\n";
        std::ofstream(folder / ("file" + std::to_string(f) + ".rs"), std::ios::binary) << text;
        bytes += text.size();
      }
    }
  }
  return bytes;
}

// Takes the element at size/2, which is the upper of the two middle values for an even count.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The search result has one line per match and no trailing newline, so the count is newlines plus
// one. Output that starts with "no matches" counts as zero.
double time_ours(const fs::path& root, const std::string& pattern, size_t* lines) {
  auto start = Clock::now();
  ToolResult result = search_project(root.string(), pattern, std::nullopt);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *lines = result.output.starts_with("no matches") ? 0 : std::count(result.output.begin(), result.output.end(), '\n') + 1;
  return ms;
}

// The timing covers spawning rg and collecting its output, as a user of rg would pay. --no-config
// keeps user settings out. -n, --no-heading and no colour give one plain line per match. `extra`
// (such as -j1) goes before -e. Output is collected with a 60-second deadline and a 1 MiB figure
// passed to collect_child_output. A failed collection counts as zero lines.
double time_rg(const fs::path& rg, const fs::path& root, const std::string& pattern, std::vector<std::string> extra,
               size_t* lines) {
  SpawnOptions options;
  options.program = rg;
  options.args = {"--no-config", "-n", "--no-heading", "--color", "never"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.args.push_back("-e");
  options.args.push_back(pattern);
  options.args.push_back(root.string());
  auto start = Clock::now();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot start rg: %s\n", child.error().c_str());
    std::exit(1);
  }
  auto run = collect_child_output(*child, Clock::now() + std::chrono::seconds(60), {}, 1 << 20);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *lines = run ? static_cast<size_t>(std::count(run->out.bytes.begin(), run->out.bytes.end(), '\n')) : 0;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  bool ours_only = argc > 2 && std::string(argv[2]) == "ours";
  // rg must be found even in "ours" mode, because the check comes before the mode is used.
  auto rg = find_executable("rg");
  if (!rg) {
    std::fprintf(stderr, "rg is not installed\n");
    return 1;
  }
  fs::path root = fs::temp_directory_path() / ("halvern-search-bench-" + std::to_string(::getpid()));
  size_t bytes = generate_tree(root);
  std::printf("tree: 4000 files, %.1f MB\n", static_cast<double>(bytes) / 1e6);

  struct Pattern {
    const char* kind;
    std::string pattern;
  } patterns[] = {
      {"literal", "process_request"},
      {"regex", "fn [a-z]+_handler\\("},
      {"no match", "zzq_not_present"},
      // No literal piece to look for first: the expression runs over every byte.
      {"bare rx", "[A-Z][a-z]+[0-9]{2}\\b"},
  };
  std::printf("%-9s %9s %9s %9s  %11s %11s  %s\n", "pattern", "ours ms", "rg ms", "rg -j1 ms", "ours/rg", "ours/rg-j1",
              "matches (ours, rg)");
  for (const auto& p : patterns) {
    std::vector<double> ours, rg_default, rg_single;
    size_t our_lines = 0, rg_lines = 0, rg1_lines = 0;
    // One warm-up round each fills the page cache; then the rounds alternate.
    time_ours(root, p.pattern, &our_lines);
    if (!ours_only) time_rg(*rg, root, p.pattern, {}, &rg_lines);
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(time_ours(root, p.pattern, &our_lines));
      // Without rg, its columns hold 1, so the ratio columns just repeat our milliseconds.
      if (ours_only) {
        rg_default.push_back(1);
        rg_single.push_back(1);
        continue;
      }
      rg_default.push_back(time_rg(*rg, root, p.pattern, {}, &rg_lines));
      rg_single.push_back(time_rg(*rg, root, p.pattern, {"-j1"}, &rg1_lines));
    }
    double o = median(ours), r = median(rg_default), r1 = median(rg_single);
    std::printf("%-9s %9.1f %9.1f %9.1f  %11.2f %11.2f  %zu, %zu\n", p.kind, o, r, r1, o / r, o / r1, our_lines,
                rg_lines);
  }
  fs::remove_all(root);
  return 0;
}
