// list_conversations and search_conversations on a folder of 2,000 generated conversations
// (about 60 MB), each against a reference measured in the same run:
//   list:   reading every file (the floor any store must pay) and a plain JSON parse of every file;
//   search: `rg -i -l NEEDLE FOLDER` for the same needle.
// Usage: conversations_bench [conversations] [repeats] [keep]. Uses a temporary data directory,
// removed at the end unless "keep" is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/event_sink.h"
#include "platform/atomic_file.h"
#include "store/conversations.h"

namespace fs = std::filesystem;
using namespace halvern;

namespace {

// Every event is dropped, so dispatch_command can run with no listener; only the size of each
// command's result is measured.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const ordered_json&) override {}
};

const char* const kWords[] = {
    "the",     "function", "returns", "a",        "value",   "when",      "build",   "fails",   "because", "of",
    "missing", "header",   "and",     "we",       "should",  "check",     "config",  "file",    "path",    "error",
    "thread",  "lock",     "queue",   "request",  "server",  "response",  "status",  "cache",   "index",   "query",
    "model",   "token",    "stream",  "compile",  "linker",  "variable",  "pointer", "memory",  "string",  "vector",
    "Please",  "Could",    "I",       "think",    "maybe",   "this",      "that",    "it",      "is",      "not",
};
// Model answers often carry typographic punctuation and the odd accented word.
const char* const kNonAscii[] = {"\u2014", "\u2019s", "caf\u00e9", "\u201cquoted\u201d", "na\u00efve", "\u2192"};

// Appends random words until the string reaches at least `bytes`, so it can run over by one word
// and its separator. About 8% of separators end a sentence with ".\n". With `typographic`, about
// 3% of tokens come from kNonAscii instead of kWords.
std::string prose(std::mt19937& random, size_t bytes, bool typographic) {
  std::string out;
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  while (out.size() < bytes) {
    if (typographic && percent(random) < 3) {
      out += kNonAscii[percent(random) % std::size(kNonAscii)];
    } else {
      out += kWords[word(random)];
    }
    out += percent(random) < 8 ? ".\n" : " ";
  }
  return out;
}

// Each conversation is built from its index and the shared generator, so a fixed seed gives the
// same corpus every run.
Conversation generate(std::mt19937& random, int index) {
  std::uniform_int_distribution<int> percent(0, 99);
  Conversation c;
  // The unsigned product wraps to 32 bits, so the first group always has 8 hex digits. Index 0
  // gives an id that starts with 00000000 and ends with twelve zeros.
  c.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", index * 2654435761u, index);
  c.title = prose(random, 30, false);
  c.provider = "openai";
  c.model = "gpt-4.1";
  // Each field cycles with the index: index 13 gives month 2, day 14, hour 13 and minute 13.
  c.updated_at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00.000Z", 1 + index % 12, 1 + index % 28, index % 24,
                             index % 60);
  // About 30 KB a conversation: a dozen messages of 1 to 4 KB, some thinking, some tool calls.
  size_t total = 0;
  // Messages alternate user (even m, 600 bytes of plain prose) and assistant (odd m, 2500 bytes
  // with typographic tokens). The loop stops once about 30,000 bytes of content, thinking and
  // first tool output are counted; title, id and tool arguments are not counted.
  for (int m = 0; total < 30000; ++m) {
    StoredMessage message;
    message.role = m % 2 ? "assistant" : "user";
    message.content = prose(random, m % 2 ? 2500 : 600, m % 2 == 1);
    message.created_at = c.updated_at;
    if (m % 2 && percent(random) < 50) message.thinking = prose(random, 800, false);
    if (m % 2 && percent(random) < 30) {
      message.tool_calls.push_back({"read_file", R"({"path":"src/main.cpp"})", prose(random, 1500, false), true});
    }
    // A rare word, in the content of 1 conversation in 100 and in the tool output of another 1 in 100.
    if (m == 3 && index % 100 == 7) message.content += " Zanzibar";
    // Only conversations whose message 3 drew a tool call (30% chance) get the lowercase word.
    // Finding both spellings needs a case-insensitive search, as the rg reference does with -i.
    if (m == 3 && index % 100 == 8 && !message.tool_calls.empty()) message.tool_calls[0].output += " zanzibar";
    total += message.content.size() + (message.thinking ? message.thinking->size() : 0) +
             (message.tool_calls.empty() ? 0 : message.tool_calls[0].output.size());
    c.messages.push_back(std::move(message));
  }
  return c;
}

// Reports the fastest of `repeats` runs rather than the mean. With `repeats` at zero or below it
// returns 1e9.
double seconds_of(const std::function<void()>& work, int repeats) {
  double best = 1e9;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Takes every entry of the folder, with no filter on extension and no recursion.
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// Flushing first keeps buffered stdout from being printed twice after fork. The child sends stdout
// to /dev/null, so rg's file list costs no terminal output. It exits 126 if that fails and 127 if
// execvp cannot start the program. The parent returns the exit code, or -1 if the child did not
// exit normally.
int run_command(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string base = (fs::temp_directory_path() / "halvern-bench-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;
  // Must come before conversations_dir and save_conversation, so the store resolves its folder
  // under the temporary directory.
  setenv("XDG_DATA_HOME", base.c_str(), 1);
  auto dir = conversations_dir();
  if (!dir) {
    fmt::print(stderr, "{}\n", dir.error());
    return 1;
  }

  std::mt19937 random(42);
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto status = save_conversation(generate(random, i));
    if (!status) {
      fmt::print(stderr, "{}\n", status.error());
      return 1;
    }
  }
  for (const auto& file : json_files(*dir)) bytes += fs::file_size(file);
  fmt::print("{} conversations, {:.1f} MB in {}\n", count, bytes / 1e6, dir->string());

  CommandTable table = build_command_table();
  AppState state;
  NoEvents events;
  // Returns the byte count recorded by the callback, or 0 if the callback has not run by the time
  // dispatch_command returns. Any error result ends the process with status 1.
  auto invoke = [&](const char* name, json args) {
    size_t out = 0;
    dispatch_command(table, CommandContext{state, events}, name, std::move(args), [&](Result<ordered_json> result) {
      if (!result) {
        fmt::print(stderr, "{}: {}\n", name, result.error());
        std::exit(1);
      }
      out = dump_compact(*result).size();  // what the transport sends to the page
    });
    return out;
  };

  // Warm the page cache so every contender reads from memory.
  size_t read_bytes = 0;
  double t_read = seconds_of([&] {
    read_bytes = 0;
    for (const auto& file : json_files(*dir)) read_bytes += read_file_bytes(file).value().size();
  }, repeats);
  double t_parse = seconds_of([&] {
    for (const auto& file : json_files(*dir)) {
      // The volatile store keeps the parsed value in use, so the parse is not dropped.
      volatile size_t n = nlohmann::json::parse(read_file_bytes(file).value()).size();
      (void)n;
    }
  }, repeats);
  size_t listed_bytes = 0;
  // A ratio above 1 means list_conversations took longer than the reference.
  double t_list = seconds_of([&] { listed_bytes = invoke("list_conversations", json::object()); }, repeats);
  fmt::print("list_conversations      {:7.3f} s  ({:.1f} MB of JSON to the page)\n", t_list, listed_bytes / 1e6);
  fmt::print("  reference read files  {:7.3f} s  ratio {:5.1f}x\n", t_read, t_list / t_read);
  fmt::print("  reference json::parse {:7.3f} s  ratio {:5.1f}x\n", t_parse, t_list / t_parse);

  // The present needle is rare; the absent one forces a full scan that ends with nothing found.
  for (const char* needle : {"zanzibar", "no such needle"}) {
    size_t found_bytes = 0;
    double t_search = seconds_of([&] { found_bytes = invoke("search_conversations", json{{"query", needle}}); }, repeats);
    double t_rg = seconds_of([&] { run_command({"rg", "-i", "-l", needle, dir->string()}); }, repeats);
    fmt::print("search_conversations \"{}\" {:7.3f} s ({} bytes out)\n", needle, t_search, found_bytes);
    fmt::print("  reference rg -i -l    {:7.3f} s  ratio {:5.1f}x\n", t_rg, t_search / t_rg);
  }

  if (argc > 3 && std::string_view(argv[3]) == "keep") return 0;
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
