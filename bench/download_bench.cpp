// The weights download against a loopback server: its time against reading the same body and
// throwing it away (the reference), and how many progress events it sends with coalescing (the
// default) and with one event per piece.
//
//   download_bench [megabytes=256] [repeats=3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local/download.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Answers every connection with a body of `size` bytes and a declared length, then closes it.
class BodyServer {
 public:
  // Binding to port 0, left so by the zeroed address, lets the kernel choose a free loopback port,
  // read back with getsockname. Any failure ends the process. The serving thread starts only once
  // the port is known.
  explicit BodyServer(size_t size) : m_size(size) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes a blocked accept fail, so serve() returns. Joining without it
  // could wait forever.
  ~BodyServer() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/weights.gguf"; }

 private:
  // Serves one connection at a time. It reads until the blank line ending the request head and
  // ignores the request itself. It then sends a head with Content-Length, followed by the body in
  // 64 KiB blocks. `sent` advances by what each write actually took, so short writes are resent
  // from the right offset. A failed write, such as a closed client, stops that body.
  void serve() {
    std::string block(64 * 1024, 'w');
    while (!m_stopping) {
      int connection = ::accept(m_listener, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(m_size) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::write(connection, head.data(), head.size()) == static_cast<ssize_t>(head.size());
      for (size_t sent = 0; ok && sent < m_size;) {
        size_t now = std::min(block.size(), m_size - sent);
        ssize_t wrote = ::write(connection, block.data(), now);
        ok = wrote > 0;
        if (ok) sent += static_cast<size_t>(wrote);
      }
      ::close(connection);
    }
  }

  size_t m_size;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

// Counts each body piece and its bytes and keeps no data. Returning an empty Status lets the
// transfer continue.
class Discard final : public halvern::net::ResponseReceiver {
 public:
  halvern::Status on_body(std::string_view piece) override {
    ++pieces;
    bytes += piece.size();
    return {};
  }
  size_t pieces = 0;
  size_t bytes = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // The size is in MiB: the default 256 gives 268,435,456 bytes, sent as 4096 blocks of 64 KiB.
  size_t size = megabytes << 20;
  BodyServer server(size);
  // The process id keeps concurrent runs from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("halvern-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path weights = dir / "weights.gguf";

  // Each best starts at 1e9, so the first run always replaces it.
  double best_reference = 1e9, best_download = 1e9, best_per_piece = 1e9;
  size_t pieces = 0, coalesced_events = 0, per_piece_events = 0;
  for (int run = 0; run < repeats; ++run) {
    Discard discard;
    halvern::net::HttpRequest request;
    request.url = server.url();
    auto start = Clock::now();
    auto read = halvern::net::perform_exchange(request, {}, discard);
    best_reference = std::min(best_reference, seconds_since(start));
    if (!read || discard.bytes != size) {
      std::fprintf(stderr, "reference read failed\n");
      return 1;
    }
    // Keeps the piece count of the last reference run for the summary.
    pieces = discard.pieces;

    for (bool coalesce : {true, false}) {
      size_t events = 0;
      std::string last;
      halvern::DownloadOptions options;
      // An interval of zero makes every piece report progress; the default options coalesce.
      if (!coalesce) options.progress_interval = std::chrono::milliseconds(0);
      auto report = [&](const halvern::DownloadProgress& progress) {
        ++events;
        // Each event is serialised the way an emit would be, so its cost is inside the timing.
        last = halvern::dump_compact(halvern::encode_download_progress(progress));  // what an emit serialises
      };
      start = Clock::now();
      auto written = halvern::download_model(server.url(), weights, report, {}, options);
      double took = seconds_since(start);
      if (!written || *written != size) {
        std::fprintf(stderr, "download failed: %s\n", written ? "short" : written.error().c_str());
        return 1;
      }
      (coalesce ? best_download : best_per_piece) = std::min(coalesce ? best_download : best_per_piece, took);
      (coalesce ? coalesced_events : per_piece_events) = events;
    }
  }
  fs::remove_all(dir);

  std::printf("body: %zu MiB over loopback, %zu pieces from libcurl\n", megabytes, pieces);
  std::printf("reference (read and discard):          %.3f s\n", best_reference);
  std::printf("download, coalesced progress:          %.3f s  ratio %.2f  events %zu\n", best_download,
              best_download / best_reference, coalesced_events);
  std::printf("download, one event per piece:         %.3f s  ratio %.2f  events %zu\n", best_per_piece,
              best_per_piece / best_reference, per_piece_events);
  return 0;
}
