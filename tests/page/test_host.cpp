// The page's test host: serves the embedded page and the application's real command table to a
// browser over loopback HTTP, so browser tests drive the real page against the real back end.
//
//   GET  /index.html, /assets/...   the embedded page, with the window's security policy
//   POST /invoke {name, args}       one command -> {"ok":true,"result":..} or {"ok":false,"error":".."}
//   GET  /events?after=N            long poll for the events after the first N
//                                   -> {"next":M,"events":[{"event","payload"},..]}
//   GET  /test/commands             the names in the command table
//   POST /test/emit {events:[..]}   emits {"event","payload"} items as the back end would
//   POST /test/stream {event, payloads, interval_ms}
//                                   emits one payload every interval on a worker, like a stream task
//
// Every request must carry the token printed at start in the X-Halvern-Token header and name the
// loopback address as its Host. On start the host prints {"port":N,"token":"...","weights_url":B}
// as one line on standard output; it stops when standard input closes, so it never outlives its test.
//
// `--weights-url URL` downloads the local model's weights from URL (a loopback server of the test)
// instead of the fixed address; "weights_url" in the first line says whether it was given.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/page_assets.h"
#include "app/shutdown.h"
#include "core/json.h"

#include "app/endpoints.h"

namespace {

using namespace halvern;

constexpr const char* kTokenHeader = "X-Halvern-Token";
constexpr auto kLongPollWait = std::chrono::seconds(20);

std::string random_token() {
  std::ifstream source("/dev/urandom", std::ios::binary);
  unsigned char bytes[32] = {};
  source.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!source) {
    std::fputs("page_test_host: cannot read /dev/urandom\n", stderr);
    std::exit(1);
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

bool same_secret(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// Events as the window's outbox would deliver them: in emission order, each exactly once to the
// one page that polls.
class PolledEvents final : public EventSink {
 public:
  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json item = ordered_json::object();
    item["event"] = event;
    item["payload"] = payload;
    {
      std::lock_guard lock(m_mutex);
      m_items.push_back(std::move(item));
    }
    m_arrived.notify_all();
  }

  // The events after the first `seen`, waiting a while for one if there is none yet.
  ordered_json take_after(uint64_t seen) {
    std::unique_lock lock(m_mutex);
    m_arrived.wait_for(lock, kLongPollWait, [&] { return m_stopping || m_first + m_items.size() > seen; });
    // What the page has seen is dropped.
    while (!m_items.empty() && m_first < seen) {
      m_items.pop_front();
      ++m_first;
    }
    ordered_json events = ordered_json::array();
    for (uint64_t seq = std::max(seen, m_first); seq < m_first + m_items.size(); ++seq) {
      events.push_back(m_items[seq - m_first]);
    }
    ordered_json out = ordered_json::object();
    out["next"] = m_first + m_items.size();
    out["events"] = std::move(events);
    return out;
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_arrived.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::deque<ordered_json> m_items;
  uint64_t m_first = 0;  // sequence number of m_items.front()
  bool m_stopping = false;
};

void reply_json(httplib::Response& response, const ordered_json& body, int status = 200) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(dump_compact(body), "application/json");
}

void reply_problem(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text, "text/plain");
}

// The production addresses, but for the weights when the tests serve their own.
Endpoints endpoints(const std::optional<std::string>& weights_url) {
  Endpoints chosen;
  if (weights_url) chosen.weights_url = *weights_url;
  return chosen;
}

class TestHost {
 public:
  explicit TestHost(const std::optional<std::string>& weights_url)
      : m_token(random_token()), m_table(build_command_table(endpoints(weights_url))), m_weights_url_bound(weights_url.has_value()) {}

  int run() {
    // Long polls hold a thread each; give the page's parallel calls room beside them.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Small responses (one long poll's events, one command's answer) leave at once instead of
    // waiting for the client's delayed acknowledgement of the previous segment.
    m_server.set_tcp_nodelay(true);
    m_server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      return authorised(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                           : httplib::Server::HandlerResponse::Handled;
    });
    m_server.Post("/invoke", [this](const httplib::Request& request, httplib::Response& response) {
      invoke(request, response);
    });
    m_server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
      uint64_t after = 0;
      if (request.has_param("after")) after = std::strtoull(request.get_param_value("after").c_str(), nullptr, 10);
      reply_json(response, m_events.take_after(after));
    });
    m_server.Get("/test/commands", [this](const httplib::Request&, httplib::Response& response) {
      ordered_json names = ordered_json::array();
      for (const auto& [name, command] : m_table.commands()) names.push_back(name);
      reply_json(response, names);
    });
    m_server.Post("/test/emit", [this](const httplib::Request& request, httplib::Response& response) {
      emit_now(request, response);
    });
    m_server.Post("/test/stream", [this](const httplib::Request& request, httplib::Response& response) {
      emit_paced(request, response);
    });
    m_server.Get(R"(/(.*))", [](const httplib::Request& request, httplib::Response& response) {
      serve_page_file(request.matches[1].str(), response);
    });

    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
      std::fputs("page_test_host: cannot bind a loopback port\n", stderr);
      return 1;
    }
    ordered_json hello = ordered_json::object();
    hello["port"] = m_port;
    hello["token"] = m_token;
    hello["weights_url"] = m_weights_url_bound;
    std::cout << dump_compact(hello) << std::endl;

    std::thread stdin_watch([this] {
      while (std::cin.get() != std::char_traits<char>::eof()) {
      }
      m_events.stop();
      m_server.stop();
    });
    stdin_watch.detach();
    bool ok = m_server.listen_after_bind();
    m_events.stop();
    shutdown_app_state(m_state);
    return ok ? 0 : 1;
  }

 private:
  bool authorised(const httplib::Request& request, httplib::Response& response) {
    // A page of another origin, or a name that resolves to loopback by DNS, gets nothing.
    if (request.get_header_value("Host") != fmt::format("127.0.0.1:{}", m_port)) {
      reply_problem(response, 403, "wrong host");
      return false;
    }
    if (!same_secret(request.get_header_value(kTokenHeader), m_token)) {
      reply_problem(response, 403, "missing or wrong token");
      return false;
    }
    return true;
  }

  static void serve_page_file(std::string path, httplib::Response& response) {
    if (path.empty()) path = "index.html";
    if (path.find("..") != std::string::npos) return reply_problem(response, 404, "no such asset");
    auto file = embedded_page_file(path);
    if (!file) return reply_problem(response, 404, "no such asset");
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(*file), content_type_for(path));
  }

  void invoke(const httplib::Request& request, httplib::Response& response) {
    auto body = parse_strict(request.body);
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      return reply_problem(response, 400, "expected {\"name\": NAME, \"args\": {...}}");
    }
    std::string name = (*body)["name"].get<std::string>();
    json args = body->contains("args") ? (*body)["args"] : json::object();

    std::promise<Result<ordered_json>> outcome;
    auto future = outcome.get_future();
    {
      // The window runs synchronous commands one at a time on its one thread; so does the host.
      std::unique_lock lock(m_sync_commands, std::defer_lock);
      const Command* command = m_table.find(name);
      if (!command || command->mode == CommandMode::sync) lock.lock();
      dispatch_command(m_table, CommandContext{m_state, m_events}, name, std::move(args),
                       [&outcome](Result<ordered_json> result) { outcome.set_value(std::move(result)); });
    }
    Result<ordered_json> result = future.get();
    ordered_json reply = ordered_json::object();
    reply["ok"] = result.has_value();
    if (result) {
      reply["result"] = std::move(*result);
    } else {
      reply["error"] = result.error();
    }
    reply_json(response, reply);
  }

  void emit_now(const httplib::Request& request, httplib::Response& response) {
    auto body = parse_strict(request.body);
    if (!body || !body->is_object() || !(*body)["events"].is_array()) {
      return reply_problem(response, 400, "expected {\"events\": [{\"event\", \"payload\"}, ...]}");
    }
    for (const json& item : (*body)["events"]) {
      if (!item.is_object() || !item.contains("event") || !item["event"].is_string() || !item.contains("payload")) {
        return reply_problem(response, 400, "each event needs \"event\" and \"payload\"");
      }
    }
    for (const json& item : (*body)["events"]) {
      m_events.emit(item["event"].get<std::string>(), ordered_json::parse(item["payload"].dump()));
    }
    reply_json(response, nullptr);
  }

  void emit_paced(const httplib::Request& request, httplib::Response& response) {
    auto body = parse_strict(request.body);
    if (!body || !body->is_object() || !(*body)["event"].is_string() || !(*body)["payloads"].is_array() ||
        !(*body)["interval_ms"].is_number_unsigned()) {
      return reply_problem(response, 400, "expected {\"event\", \"payloads\": [...], \"interval_ms\"}");
    }
    std::string event = (*body)["event"].get<std::string>();
    auto interval = std::chrono::milliseconds((*body)["interval_ms"].get<uint64_t>());
    std::vector<ordered_json> payloads;
    for (const json& payload : (*body)["payloads"]) payloads.push_back(ordered_json::parse(payload.dump()));
    m_state.tasks.spawn([this, event, interval, payloads = std::move(payloads)](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now();
      for (const ordered_json& payload : payloads) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_until(next);
        m_events.emit(event, payload);
        next += interval;
      }
    });
    reply_json(response, nullptr);
  }

  std::string m_token;
  CommandTable m_table;
  PolledEvents m_events;  // outlives m_state, whose tasks emit into it
  AppState m_state;
  std::mutex m_sync_commands;
  httplib::Server m_server;
  int m_port = 0;
  bool m_weights_url_bound;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> weights_url;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--weights-url" && i + 1 < argc) {
      weights_url = argv[++i];
    } else {
      std::fputs("usage: page_test_host [--weights-url URL]\n", stderr);
      return 2;
    }
  }
  TestHost host(weights_url);
  return host.run();
}
