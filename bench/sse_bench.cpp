// Event-stream reading: drain_sse_events must stay linear when events arrive in many small
// pieces, one large event included. Each figure is set against a plain memchr scan of the same
// bytes in the same run. Then the latency from a piece leaving a loopback server to its event
// reaching the sink through the whole stream task, against a loopback ping-pong of one byte.
//
// usage: sse_bench [megabytes]   (default 50)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "providers/chat.h"
#include "providers/sse.h"
#include "app/event_sink.h"
#include "providers/stream_control.h"

using namespace halvern;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Realistic provider chunks, about 150 bytes each.
std::string small_events(size_t total) {
  std::string out;
  out.reserve(total + 256);
  // Every chunk carries its own counter, so events differ. The reserve's 256 spare bytes hold the
  // one chunk that crosses `total`.
  for (size_t i = 0; out.size() < total; ++i) {
    out += fmt::format(
        "data: {{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,"
        "\"delta\":{{\"content\":\"token {}\"}}}}]}}\n\n",
        i);
  }
  return out;
}

// Few events of about `event_size` bytes each, one data line each.
std::string large_events(size_t total, size_t event_size) {
  std::string out;
  out.reserve(total + event_size);
  // Each event is "data: ", `event_size` x's and a blank line. At 50 MB with 8 MiB events this
  // gives 6 events, about 50.3 MB.
  while (out.size() < total) {
    out += "data: ";
    out.append(event_size, 'x');
    out += "\n\n";
  }
  return out;
}

struct Timing {
  double seconds;
  size_t payloads;
};

// One SseBuffer is fed the stream in slices of `piece` bytes, so events split across calls must be
// put back together. substr shortens the last slice. With 1-byte pieces and 50 MB that is 50
// million calls.
Timing time_drain(const std::string& stream, size_t piece) {
  SseBuffer buffer;
  size_t payloads = 0;
  auto start = Clock::now();
  for (size_t at = 0; at < stream.size(); at += piece) {
    payloads += drain_sse_events(buffer, std::string_view(stream).substr(at, piece)).size();
  }
  return {seconds_since(start), payloads};
}

// Counts newlines with memchr; the average of five passes is the time for one.
double time_memchr(const std::string& stream) {
  // Repeated so that the reference is measured over a similar time span, then scaled back.
  constexpr int rounds = 5;
  size_t lines = 0;
  auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const char* at = stream.data();
    const char* end = stream.data() + stream.size();
    while (const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
      ++lines;
      at = static_cast<const char*>(found) + 1;
    }
  }
  double elapsed = seconds_since(start) / rounds;
  if (lines == 0) std::puts("");  // keeps the scan from being optimised away
  return elapsed;
}

void throughput(size_t megabytes) {
  // Sizes are decimal: 50 becomes 50,000,000 bytes.
  size_t total = megabytes * 1000 * 1000;
  struct Shape {
    std::string name;
    std::string bytes;
  } shapes[] = {{"small events (~150 B)", small_events(total)}, {"large events (8 MiB)", large_events(total, 8 << 20)}};
  std::puts("drain_sse_events throughput (ms per MB; ratio against memchr over the same bytes)");
  for (const auto& shape : shapes) {
    double mb = static_cast<double>(shape.bytes.size()) / 1e6;
    double reference = time_memchr(shape.bytes);
    std::printf("  %-24s memchr %.3f ms/MB\n", shape.name.c_str(), reference * 1000 / mb);
    for (size_t piece : {size_t{1}, size_t{100}, size_t{65536}}) {
      Timing timing = time_drain(shape.bytes, piece);
      std::printf("    pieces of %6zu B: %8.3f ms/MB  x%7.1f memchr  (%zu payloads)\n", piece, timing.seconds * 1000 / mb,
                  timing.seconds / reference, timing.payloads);
    }
  }
  // Linearity: one large event in 1-byte pieces costs the same per MB at a quarter of the size.
  std::string quarter = large_events(total / 4, 8 << 20);
  // At 50 MB the quarter stream holds 2 events, about 16.8 MB. Cost that grew faster than the
  // bytes buffered for an event would show as a higher ms/MB for the full run.
  Timing small_run = time_drain(quarter, 1);
  Timing full_run = time_drain(shapes[1].bytes, 1);
  std::printf("  linearity, large events in 1-byte pieces: %.3f ms/MB at %.0f MB, %.3f ms/MB at %.0f MB\n",
              small_run.seconds * 1000 / (static_cast<double>(quarter.size()) / 1e6),
              static_cast<double>(quarter.size()) / 1e6,
              full_run.seconds * 1000 / (static_cast<double>(shapes[1].bytes.size()) / 1e6),
              static_cast<double>(shapes[1].bytes.size()) / 1e6);
}

// Returns a loopback listener on a kernel-chosen port, written back through `port`.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  ::listen(fd, 4);
  return fd;
}

// Index found by truncation: p 0.99 over 2000 values gives index 1979, and p 1.0 gives the
// maximum.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Records when each delta reaches the sink; the server waits for it before the next piece.
class TimedSink final : public EventSink {
 public:
  // Only "delta" payloads are timed. The lock guards `arrivals` against wait_for running on the
  // server thread, and notify_all wakes that wait.
  void emit(std::string_view, const ordered_json& payload) override {
    std::lock_guard lock(m_mutex);
    if (payload["type"] == "delta") {
      arrivals.push_back(Clock::now());
      m_changed.notify_all();
    }
  }
  // Blocks until at least `count` deltas have arrived.
  void wait_for(size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return arrivals.size() >= count; });
  }
  // Read without the lock only after the threads that touch it have joined.
  std::vector<Clock::time_point> arrivals;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

void latency(int rounds) {
  // Reference: one byte over loopback to a thread blocked in recv, and back.
  std::vector<double> ping;
  {
    int port = 0;
    int listener = listen_loopback(port);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // connect has already finished through the listen backlog, so this accept returns at once.
    int server = ::accept(listener, nullptr, nullptr);
    std::thread echo([&] {
      char byte;
      for (int i = 0; i < rounds; ++i) {
        if (::recv(server, &byte, 1, 0) != 1) return;
        (void)!::send(server, &byte, 1, 0);
      }
    });
    for (int i = 0; i < rounds; ++i) {
      char byte = 'x';
      auto start = Clock::now();
      (void)!::send(client, &byte, 1, 0);
      (void)!::recv(client, &byte, 1, 0);
      // Half the round trip stands for one direction.
      ping.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
    }
    echo.join();
    ::close(client);
    ::close(server);
    ::close(listener);
  }

  // The stream task against a loopback server that sends one event per piece.
  int port = 0;
  int listener = listen_loopback(port);
  TimedSink sink;
  std::vector<Clock::time_point> sent;
  // The head has no Content-Length, so the stream ends when the connection closes. Waiting for
  // each delta before the next piece keeps pieces from merging in the reader and pairs `sent[i]`
  // with `arrivals[i]`.
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buffer[65536];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    (void)!::send(connection, head.data(), head.size(), 0);
    for (int i = 0; i < rounds; ++i) {
      std::string piece = fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"t{}\"}}}}]}}\n\n", i);
      sent.push_back(Clock::now());
      (void)!::send(connection, piece.data(), piece.size(), 0);
      sink.wait_for(static_cast<size_t>(i) + 1);
    }
    ::close(connection);
  });
  ChatRequest request;
  request.provider = "local";
  request.model = "bench";
  // Points the local provider at the loopback server; the stream runs on this thread while the
  // server thread feeds it.
  request.base_url = fmt::format("http://127.0.0.1:{}/v1", port);
  run_chat_stream(request, "", [&](const ChatEvent& event) { sink.emit("chat:event", chat_event_payload("bench", event)); },
                  net::HttpOptions{});
  server.join();
  ::close(listener);

  std::vector<double> stream;
  // Pairs by index, up to the shorter of the two lists.
  for (size_t i = 0; i < sent.size() && i < sink.arrivals.size(); ++i) {
    stream.push_back(std::chrono::duration<double, std::micro>(sink.arrivals[i] - sent[i]).count());
  }
  std::puts("latency from a piece leaving the server to its event reaching the sink (microseconds)");
  std::printf("  loopback one-way (half a ping-pong): median %.1f, p99 %.1f\n", percentile(ping, 0.5), percentile(ping, 0.99));
  std::printf("  stream task (curl, reader, adapter, emit): median %.1f, p99 %.1f  (x%.1f the loopback median, %zu events)\n",
              percentile(stream, 0.5), percentile(stream, 0.99), percentile(stream, 0.5) / percentile(ping, 0.5),
              stream.size());
}

// From marking a stream cancelled to the server seeing its connection closed.
void cancellation(int rounds) {
  // Each round uses a fresh listener, sink and pair of threads, so rounds do not share state.
  std::vector<double> delays;
  for (int round = 0; round < rounds; ++round) {
    int port = 0;
    int listener = listen_loopback(port);
    TimedSink sink;
    std::atomic<bool> marked = false;
    Clock::time_point cancelled_at, closed_at;
    std::thread server([&] {
      int connection = ::accept(listener, nullptr, nullptr);
      std::string request;
      char buffer[65536];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
      (void)!::send(connection, head.data(), head.size(), 0);
      // The server reads until the client closes or fails; `closed_at` is taken at that moment.
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      closed_at = Clock::now();
      ::close(connection);
    });
    // Waiting for the first delta means the stream is open before the mark. The sleep is 20 +
    // (round × 7) % 50 ms: round 0 gives 20 ms, round 1 gives 27 ms and round 8 gives 26 ms, so it
    // stays within 20 to 69 ms.
    std::thread canceller([&] {
      sink.wait_for(1);
      // Let the exchange settle into waiting for the network, at varying points of its poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 7) % 50));
      cancelled_at = Clock::now();
      marked = true;
    });
    ChatRequest request;
    request.provider = "local";
    request.model = "bench";
    request.base_url = fmt::format("http://127.0.0.1:{}/v1", port);
    net::HttpOptions http;
    // The stop_token is empty, so only the predicate reading `marked` can cancel.
    http.cancel = net::CancelSignal(std::stop_token(), [&] { return marked.load(); });
    run_chat_stream(request, "", [&](const ChatEvent& event) { sink.emit("chat:event", chat_event_payload("bench", event)); },
                    http);
    canceller.join();
    server.join();
    ::close(listener);
    // The delay runs from the mark to the server seeing the close.
    delays.push_back(std::chrono::duration<double, std::milli>(closed_at - cancelled_at).count());
  }
  std::puts("cancellation: from the cancel mark to the server seeing the connection closed (ms)");
  std::printf("  median %.1f, max %.1f over %d streams (the mark is polled every 50 ms; the limit is 250 ms)\n",
              percentile(delays, 0.5), percentile(delays, 1.0), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 50;
  // At least 1 MB, so the per-MB divisions never divide by zero.
  throughput(std::max<size_t>(megabytes, 1));
  latency(2000);
  cancellation(20);
  return 0;
}
