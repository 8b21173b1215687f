/*
 * Loopback network fakes for tests. FakeHttpServer runs an httplib server on its own thread: each
 * request is recorded under one mutex, then its path's next scripted response plays step by step
 * through an httplib content provider. Gates let a test hold a body or learn how far it got, and a
 * shared stopping gate cuts held steps short at destruction. Counters for completed scripts and
 * departed clients share that mutex and wake waiters through one condition variable. RawTcpServer
 * sends fixed bytes per connection and shuts down through a self-pipe; UnansweredListener and
 * closed_port give ports where connecting hangs or is refused.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include <httplib.h>

namespace halvern::testing {

namespace {

using std::chrono::milliseconds;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A socket bound to 127.0.0.1 on a free port; returns the fd and fills `port`.
int bind_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// The flag is set under the lock and the notification sent after it; waiters re-check the flag, so
// an open that comes before a wait is never missed.
void Gate::open() {
  {
    std::lock_guard lock(m_mutex);
    m_open = true;
  }
  m_opened.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(m_mutex);
  return m_open;
}

// Returns at once if the gate is already open; otherwise true when it opens within limit, false on
// timeout.
bool Gate::wait(milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_opened.wait_for(lock, limit, [&] { return m_open; });
}

BodyStep BodyStep::send(std::string bytes) { return {Kind::send, std::move(bytes)}; }
BodyStep BodyStep::pause(milliseconds duration) { return {Kind::pause, {}, duration}; }
BodyStep BodyStep::wait_for(std::shared_ptr<Gate> gate) { return {Kind::wait_for, {}, {}, std::move(gate)}; }
BodyStep BodyStep::reached(std::shared_ptr<Gate> gate) { return {Kind::reached, {}, {}, std::move(gate)}; }
BodyStep BodyStep::cut() { return {Kind::cut}; }

ScriptedResponse ScriptedResponse::sse(std::vector<std::string> pieces) {
  ScriptedResponse response;
  for (auto& piece : pieces) response.body.push_back(BodyStep::send(std::move(piece)));
  return response;
}

// Not chunked, so the declared length defaults to the body's size and the client reads exactly
// that many bytes.
ScriptedResponse ScriptedResponse::fixed(int status, std::string content_type, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.chunked = false;
  response.body.push_back(BodyStep::send(std::move(body)));
  return response;
}

ScriptedResponse ScriptedResponse::then(BodyStep step) && {
  body.push_back(std::move(step));
  return std::move(*this);
}

std::string sse_data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// For example, "abcde" with size 2 gives "ab", "cd" and "e"; empty text gives no pieces.
std::vector<std::string> split_every(std::string_view text, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
  return pieces;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// Sets up one handler for every GET and POST. It runs on httplib's worker threads, so everything
// it shares with the test goes through m_mutex or a Gate.
FakeHttpServer::FakeHttpServer() : m_server(std::make_unique<httplib::Server>()) {
  // One response per connection, so a finished exchange never keeps a worker waiting.
  m_server->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    if (size_t mark = request.target.find('?'); mark != std::string::npos) recorded.query = request.target.substr(mark + 1);
    for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
    recorded.body = request.body;
    {
      // The request is recorded before a route is looked up, so requests answered with 404 are
      // also counted and waited for.
      std::lock_guard lock(m_mutex);
      m_requests.push_back(std::move(recorded));
    }
    m_changed.notify_all();

    auto script = take_response(request.path);
    if (!script) {
      response.status = 404;
      response.set_content("no route", "text/plain");
      return;
    }
    response.status = script->status;
    for (const auto& [name, value] : script->headers) response.set_header(name, value);

    // Runs the script once; a later call of the provider (httplib asks again while a declared
    // length is unmet) gets a refusal, which closes the connection.
    auto ran = std::make_shared<bool>(false);
    // The steps and the flag live in shared pointers because httplib keeps and calls the content
    // provider after this handler has returned.
    auto steps = std::make_shared<std::vector<BodyStep>>(script->body);
    // Captured by value, so the lambda holds its own reference to the stopping gate for as long as
    // httplib keeps it.
    std::shared_ptr<Gate> stopping = m_stopping;
    auto run_script = [this, ran, steps, stopping](httplib::DataSink& sink, bool chunked) -> bool {
      if (*ran) return false;
      *ran = true;
      for (const BodyStep& step : *steps) {
        switch (step.kind) {
          case BodyStep::Kind::send:
            // A failed write means the client is gone; it is counted and the connection is
            // abandoned.
            if (!sink.write(step.bytes.data(), step.bytes.size())) {
              note_client_gone();
              return false;
            }
            break;
          case BodyStep::Kind::pause:
            // The stopping gate serves as an interruptible sleep: if the destructor opens it
            // mid-pause, the script ends without completing.
            if (stopping->wait(step.duration)) return false;
            break;
          case BodyStep::Kind::wait_for:
            // Checks every 5 ms for the gate, for shutdown and for a client that has closed, so a
            // held response neither blocks destruction nor outlives its client.
            while (!step.gate->wait(milliseconds(5))) {
              if (stopping->is_open()) return false;
              if (!sink.is_writable()) {
                note_client_gone();
                return false;
              }
            }
            break;
          case BodyStep::Kind::reached:
            step.gate->open();
            break;
          case BodyStep::Kind::cut:
            // Returning false makes httplib drop the connection before the body ends, and the
            // response is not counted as completed.
            return false;
        }
      }
      note_completed();
      // A chunked body needs the final chunk; a fixed-length body ends once its declared bytes are
      // written.
      if (chunked) sink.done();
      return true;
    };
    if (script->chunked) {
      response.set_chunked_content_provider(script->content_type, [run_script](size_t, httplib::DataSink& sink) {
        return run_script(sink, true);
      });
    } else {
      // Content-Length is the sum of the send steps unless declared_length overrides it. With
      // sends of 3 and 4 bytes it is 7, and a cut after the first leaves the client 4 bytes short.
      size_t total = 0;
      for (const auto& step : script->body) {
        if (step.kind == BodyStep::Kind::send) total += step.bytes.size();
      }
      size_t declared = script->declared_length.value_or(total);
      if (declared == 0 && total == 0) {
        // httplib sends no body for a zero-length provider; give the script its turn anyway.
        response.set_content("", script->content_type);
        note_completed();
        return;
      }
      response.set_content_provider(declared, script->content_type,
                                     [run_script](size_t, size_t, httplib::DataSink& sink) { return run_script(sink, false); });
    }
  };
  // Every path is accepted here; the exact-path lookup in take_response decides between a script
  // and 404.
  m_server->Get(".*", handler);
  m_server->Post(".*", handler);
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("the fake server cannot bind");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() does nothing before the accept loop runs; wait for it so the destructor cannot hang.
  while (!m_server->is_running()) std::this_thread::sleep_for(milliseconds(1));
}

// The stopping gate opens first, so every pause or wait_for in a running script returns before the
// server is stopped and its thread joined.
FakeHttpServer::~FakeHttpServer() {
  m_stopping->open();
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

std::string FakeHttpServer::base_url() const { return loopback_url(m_port); }

void FakeHttpServer::route(const std::string& path, ScriptedResponse response) {
  route_sequence(path, {std::move(response)});
}

void FakeHttpServer::route_sequence(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(m_mutex);
  // Replaces any earlier route for the path and restarts its sequence at the first response.
  m_routes[path] = Route{std::move(responses), 0};
}

std::optional<ScriptedResponse> FakeHttpServer::take_response(const std::string& path) {
  std::lock_guard lock(m_mutex);
  auto it = m_routes.find(path);
  if (it == m_routes.end() || it->second.responses.empty()) return std::nullopt;
  Route& route = it->second;
  // The index stops at the last response: with three responses, the fourth and later requests get
  // the third. An empty list answers 404.
  size_t index = std::min(route.next, route.responses.size() - 1);
  ++route.next;
  // A copy is returned, so a repeated response replays its full script.
  return route.responses[index];
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

bool FakeHttpServer::wait_for_requests(size_t count, milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void FakeHttpServer::note_client_gone() {
  {
    std::lock_guard lock(m_mutex);
    ++m_clients_gone;
  }
  m_changed.notify_all();
}

void FakeHttpServer::note_completed() {
  {
    std::lock_guard lock(m_mutex);
    ++m_completed;
  }
  m_changed.notify_all();
}

bool FakeHttpServer::wait_for_client_gone(milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_clients_gone > 0; });
}

size_t FakeHttpServer::clients_gone() const {
  std::lock_guard lock(m_mutex);
  return m_clients_gone;
}

size_t FakeHttpServer::responses_completed() const {
  std::lock_guard lock(m_mutex);
  return m_completed;
}

// The self-pipe lets the destructor wake serve() out of its blocking poll.
RawTcpServer::RawTcpServer(std::string reply, bool hold) : m_reply(std::move(reply)), m_hold(hold) {
  m_listener = bind_loopback(m_port);
  ::listen(m_listener, 16);
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m_thread = std::thread([this] { serve(); });
}

// One byte on the wake pipe makes serve() return, and only after the join are the held client
// sockets closed.
RawTcpServer::~RawTcpServer() {
  char byte = 0;
  (void)!::write(m_wake[1], &byte, 1);
  m_thread.join();
  for (int fd : m_held) ::close(fd);
  ::close(m_listener);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

std::string RawTcpServer::base_url() const { return loopback_url(m_port); }

size_t RawTcpServer::connections() const {
  std::lock_guard lock(m_mutex);
  return m_connections;
}

void RawTcpServer::serve() {
  while (true) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // A poll error other than an interrupted call ends the server, as does any event on the wake
    // pipe.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(m_mutex);
      ++m_connections;
    }
    // Read the request's head (bounded in time), so the reply follows a complete request.
    std::string received;
    // The head must arrive within 5 seconds; after that, or after the client closes, the reply is
    // sent regardless.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd in = {client, POLLIN, 0};
      pollfd wake = {m_wake[0], POLLIN, 0};
      pollfd both[2] = {in, wake};
      // Polling in 50 ms steps keeps the deadline checked and the wake pipe watched while the
      // client is silent.
      if (::poll(both, 2, 50) <= 0) continue;
      if (both[1].revents) {
        ::close(client);
        return;
      }
      char buffer[4096];
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
    // process; an empty reply sends nothing.
    if (!m_reply.empty()) (void)!::send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
    if (m_hold) {
      // Held sockets stay open until the destructor.
      m_held.push_back(client);
    } else {
      ::close(client);
    }
  }
}

// A backlog of 0 with three connections that are never accepted leaves no room, so later
// connection attempts hang.
UnansweredListener::UnansweredListener() {
  m_listener = bind_loopback(m_port);
  ::listen(m_listener, 0);
  // Fill the accept queue; connections beyond it get no answer to their SYN.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect returns at once even when the kernel drops this handshake.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    m_fillers.push_back(fd);
  }
  // Give the kernel a moment to complete the handshakes that fit in the queue.
  std::this_thread::sleep_for(milliseconds(100));
}

UnansweredListener::~UnansweredListener() {
  for (int fd : m_fillers) ::close(fd);
  ::close(m_listener);
}

std::string UnansweredListener::base_url() const { return loopback_url(m_port); }

// Binds to get a free port, then closes the socket, so nothing listens there.
int closed_port() {
  int port = 0;
  int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace halvern::testing
