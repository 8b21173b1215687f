// A stand-in for llama.cpp's `llama-server`, for tests: same command line, same endpoints.
//
// It records its command line (and, given --api-key-file, the key file's permission bits and key),
// demands "Authorization: Bearer KEY" on chat requests when it has a key, answers GET /health with 503 until a delay has passed and 200 after,
// and serves POST /v1/chat/completions as a streamed OpenAI-compatible response.
// Behaviour comes from the JSON file named by FAKE_LLAMA_CONFIG, re-read at every request so a test
// can script each turn:
//   {
//     "record": "/path/record.jsonl",      // appends {"argv":[...]} at start, {"request":BODY} per chat request
//     "health_delay_ms": 0,                 // /health answers 503 until then
//     "exit_after_ms": 0,                   // > 0: the process exits by itself after this long
//     "turns": [                            // one per chat request, in order; the last one repeats
//       {"status": 200, "pieces": ["data: {...}\n\n", ...], "pause_ms": 5},
//       {"text": "Hello", "reasoning": "hmm"}  // shorthand: streamed word by word, then usage and [DONE]
//       {"text": "Let me look.", "tool_calls": [{"name": "read_file", "arguments": "{\"path\":\"a\"}"}]}
//                                             // shorthand: structured tool calls after the text (none
//                                             // by default when tool calls are given), each in two
//                                             // fragments, with finish_reason "tool_calls"
//     ]
//   }
// Without a config file it answers every chat request with a short streamed greeting.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>

using nlohmann::json;

namespace {

std::mutex g_mutex;
size_t g_turn = 0;

json load_config() {
  const char* path = std::getenv("FAKE_LLAMA_CONFIG");
  if (!path) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  json config = json::parse(in, nullptr, false);
  return config.is_object() ? config : json::object();
}

void record(const json& config, const json& entry) {
  if (!config.contains("record")) return;
  std::ofstream out(config["record"].get<std::string>(), std::ios::app);
  out << entry.dump() << "\n";
}

std::string chunk(const json& delta, const json& finish = nullptr) {
  json payload = {{"object", "chat.completion.chunk"},
                  {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + payload.dump() + "\n\n";
}

// Splits text into pieces of a word and its following space.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    current.push_back(c);
    if (c == ' ' || c == '\n') {
      out.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

json expand_turn(const json& turn) {
  if (turn.contains("pieces")) return turn;
  std::vector<std::string> pieces;
  if (turn.contains("reasoning"))
    for (const auto& w : words(turn["reasoning"].get<std::string>())) pieces.push_back(chunk({{"reasoning_content", w}}));
  const bool calls = turn.contains("tool_calls");
  for (const auto& w : words(turn.value("text", std::string(calls ? "" : "Hello from the fake local model."))))
    pieces.push_back(chunk({{"content", w}}));
  if (calls) {
    size_t index = 0;
    for (const auto& call : turn["tool_calls"]) {
      // The name and id first, the arguments text in a second fragment, as hosted servers send them.
      std::string id = "call_fake_" + std::to_string(index);
      pieces.push_back(chunk({{"tool_calls", json::array({{{"index", index}, {"id", id}, {"type", "function"},
                                                          {"function", {{"name", call.value("name", "")}}}}})}}));
      pieces.push_back(chunk({{"tool_calls", json::array({{{"index", index},
                                                          {"function", {{"arguments", call.value("arguments", "")}}}}})}}));
      ++index;
    }
  }
  pieces.push_back(chunk(json::object(), calls ? "tool_calls" : "stop"));
  pieces.push_back("data: " + json({{"choices", json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}}}}).dump() + "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return {{"status", turn.value("status", 200)}, {"pieces", pieces}, {"pause_ms", turn.value("pause_ms", 5)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8080;
  json args = json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
    if (arg == "--host" && i + 1 < argc) host = argv[i + 1];
  }
  std::string api_key;
  json launch = {{"argv", args}, {"pid", static_cast<int>(getpid())}};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--api-key-file") continue;
    struct stat st;
    if (::stat(argv[i + 1], &st) == 0) launch["key_file_mode"] = static_cast<int>(st.st_mode & 07777);
    std::ifstream key_in(argv[i + 1]);
    std::getline(key_in, api_key);
    launch["key"] = api_key;
  }
  json config = load_config();
  record(config, launch);
  const auto started = std::chrono::steady_clock::now();
  if (int exit_after = config.value("exit_after_ms", 0); exit_after > 0) {
    std::thread([exit_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      std::_Exit(3);
    }).detach();
  }

  httplib::Server server;
  // Each streamed piece leaves when it is written, as the test scripted it, rather than waiting
  // for the client's delayed acknowledgement of the one before.
  server.set_tcp_nodelay(true);
  server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    json config = load_config();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed.count() < config.value("health_delay_ms", 0)) {
      response.status = 503;
      response.set_content("{\"error\":{\"message\":\"Loading model\"}}", "application/json");
      return;
    }
    response.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    if (!api_key.empty() && request.get_header_value("Authorization") != "Bearer " + api_key) {
      response.status = 401;
      response.set_content("{\"error\":{\"message\":\"Invalid API Key\",\"code\":401}}", "application/json");
      return;
    }
    json config = load_config();
    json body = json::parse(request.body, nullptr, false);
    record(config, {{"request", body}});
    json turns = config.value("turns", json::array());
    json turn = json::object();
    {
      std::lock_guard lock(g_mutex);
      if (!turns.empty()) turn = turns[std::min(g_turn, turns.size() - 1)];
      ++g_turn;
    }
    json expanded = expand_turn(turn);
    response.status = expanded.value("status", 200);
    if (response.status != 200) {
      std::string text;
      for (const auto& piece : expanded["pieces"]) text += piece.get<std::string>();
      response.set_content(text, "application/json");
      return;
    }
    auto pieces = std::make_shared<std::vector<std::string>>(expanded["pieces"].get<std::vector<std::string>>());
    int pause = expanded.value("pause_ms", 5);
    response.set_chunked_content_provider("text/event-stream", [pieces, pause](size_t, httplib::DataSink& sink) {
      for (const auto& piece : *pieces) {
        if (!sink.write(piece.data(), piece.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
      sink.done();
      return true;
    });
  });
  // As the real server binds: SO_REUSEADDR, so the connections a server on this port closed
  // first (TIME_WAIT, up to a minute) do not keep the next test's server from listening. The
  // library's own default here is SO_REUSEPORT alone, which the real server's lingering
  // connections refuse.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.listen(host, port)) {
    std::fprintf(stderr, "fake llama-server: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  return 0;
}
