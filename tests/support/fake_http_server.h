#pragma once

// Loopback HTTP fakes for tests of anything that talks to the network: providers, web tools,
// the model download, the local server's health probe.
//
//   FakeHttpServer server;
//   auto held = std::make_shared<Gate>();
//   server.route("/v1/chat/completions", ScriptedResponse::sse({sse_data("{...}")})
//                                            .then(BodyStep::wait_for(held))
//                                            .then(BodyStep::send(sse_data("[DONE]"))));
//   ... server.base_url() + "/v1" ...; held->open();
//
// Everything listens on 127.0.0.1 only.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace halvern::testing {

// A one-way signal between a test and a server thread.
class Gate {
 public:
  void open();
  bool is_open() const;
  // True once the gate is open; false if `limit` passed first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_opened;
  bool m_open = false;
};

// One step of a scripted response body.
struct BodyStep {
  enum class Kind { send, pause, wait_for, reached, cut };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds duration{0};
  std::shared_ptr<Gate> gate;

  // Writes these bytes (one chunk when chunked).
  static BodyStep send(std::string bytes);
  static BodyStep pause(std::chrono::milliseconds duration);
  // Holds the rest of the body until `gate` opens. While holding, the server notices a client
  // that closes the connection (see FakeHttpServer::wait_for_client_gone) and stops.
  static BodyStep wait_for(std::shared_ptr<Gate> gate);
  // Opens `gate`: tells the test that everything before it has been written.
  static BodyStep reached(std::shared_ptr<Gate> gate);
  // Closes the connection without ending the body.
  static BodyStep cut();
};

struct ScriptedResponse {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyStep> body;
  // Chunked transfer encoding; otherwise Content-Length is declared (by default the total of the
  // `send` steps, so a `cut` leaves the body short of it).
  bool chunked = true;
  std::optional<size_t> declared_length;

  // An event stream sent piece by piece, chunked.
  static ScriptedResponse sse(std::vector<std::string> pieces);
  // A whole body with a declared length.
  static ScriptedResponse fixed(int status, std::string content_type, std::string body);
  ScriptedResponse then(BodyStep step) &&;
};

// "data: {payload}\n\n"
std::string sse_data(std::string_view payload);
// `text` split into pieces of at most `size` bytes.
std::vector<std::string> split_every(std::string_view text, size_t size);

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // path and query as the client wrote them
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, answering from scripts, on its own threads.
// Every connection is closed after its response. The destructor opens every held step and stops.
class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return m_port; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Answers every request to `path` (any method) with `response`; a path without a route gets 404.
  void route(const std::string& path, ScriptedResponse response);
  // Answers successive requests to `path` with successive responses; the last one repeats.
  void route_sequence(const std::string& path, std::vector<ScriptedResponse> responses);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have been received.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until a client closed its connection while the server held a response (a `wait_for`
  // step) or while it was writing; counts such connections.
  bool wait_for_client_gone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  size_t clients_gone() const;
  // Number of responses whose script ran to its end.
  size_t responses_completed() const;

 private:
  struct Route {
    std::vector<ScriptedResponse> responses;
    size_t next = 0;
  };
  std::optional<ScriptedResponse> take_response(const std::string& path);
  void note_client_gone();
  void note_completed();

  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, Route> m_routes;
  std::vector<RecordedRequest> m_requests;
  std::vector<std::shared_ptr<Gate>> m_gates;
  size_t m_clients_gone = 0;
  size_t m_completed = 0;
  std::shared_ptr<Gate> m_stopping = std::make_shared<Gate>();
};

// A TCP server for what HTTP servers do not do: each connection gets `reply` (raw bytes, possibly
// empty) once the request's head has arrived, then is closed, or held open when `hold` is set.
class RawTcpServer {
 public:
  explicit RawTcpServer(std::string reply, bool hold = false);
  ~RawTcpServer();
  int port() const { return m_port; }
  std::string base_url() const;
  size_t connections() const;

 private:
  void serve();
  int m_listener = -1;
  int m_port = 0;
  std::string m_reply;
  bool m_hold;
  std::thread m_thread;
  std::vector<int> m_held;
  mutable std::mutex m_mutex;
  size_t m_connections = 0;
  int m_wake[2] = {-1, -1};
};

// A port on 127.0.0.1 where connecting hangs: the listener's backlog is full and never accepted,
// so the kernel drops further connection attempts until the client gives up.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  std::string base_url() const;

 private:
  int m_listener = -1;
  int m_port = 0;
  std::vector<int> m_fillers;
};

// A port on 127.0.0.1 on which nothing listens (connections are refused).
int closed_port();

}  // namespace halvern::testing
