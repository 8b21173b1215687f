// The HTTP layer against loopback fakes: pieces as they arrive, how failures are classified,
// cancellation, time limits, and the GET with limits.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace halvern::net {
namespace {

using namespace std::chrono_literals;
using testing::BodyStep;
using testing::FakeHttpServer;
using testing::Gate;
using testing::RawTcpServer;
using testing::ScriptedResponse;

// Keeps what arrives; can open a gate when the first piece comes and refuse pieces on request.
class Recorder final : public ResponseReceiver {
 public:
  // Keeps every head it is given. The tests expect exactly one head when the body failed and none
  // when the exchange failed before the head.
  Status on_head(const ResponseHead& head) override {
    heads.push_back(head);
    return {};
  }
  // Called for each piece as it arrives; pieces counts the calls, and the gate is opened on each
  // one.
  Status on_body(std::string_view piece) override {
    body.append(piece);
    ++pieces;
    if (first_piece) first_piece->open();
    // Once the kept body reaches refuse_after bytes, this failure is returned, and the exchange
    // ends as receiver_stopped with "enough" as its description.
    if (refuse_after && body.size() >= *refuse_after) return fail("enough");
    return {};
  }
  std::vector<ResponseHead> heads;
  std::string body;
  size_t pieces = 0;
  // Set only by tests that must know a piece arrived while the server still holds the rest of the
  // response.
  std::shared_ptr<Gate> first_piece;
  std::optional<size_t> refuse_after;
};

// Builds a POST with a JSON body and a bearer header; the streaming test checks that both reach
// the server unchanged.
HttpRequest post_to(const std::string& url, std::string body = "{\"x\":1}") {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k-1"}};
  request.body = std::move(body);
  return request;
}

TEST(HttpClient, StreamedPostHandsOverEachPieceWhileTheServerHoldsTheRest) {
  FakeHttpServer server;
  auto release = std::make_shared<Gate>();
  // The server sends one piece, then blocks on release before the second. The client can therefore
  // see the first piece only if each piece is handed over as it arrives.
  server.route("/stream", ScriptedResponse::sse({"first piece"})
                              .then(BodyStep::wait_for(release))
                              .then(BodyStep::send("second piece")));
  Recorder recorder;
  recorder.first_piece = std::make_shared<Gate>();
  HttpResult<ResponseHead> outcome;
  // perform_exchange blocks until the response ends, so it runs on its own thread while the main
  // thread waits for the first piece.
  std::thread client([&] { outcome = perform_exchange(post_to(server.base_url() + "/stream"), {}, recorder); });

  ASSERT_TRUE(recorder.first_piece->wait());
  // The server is still held: the first piece was handed over before the response ended.
  EXPECT_EQ(server.responses_completed(), 0u);
  // Opening the gate lets the server finish, and only then can the client thread return; it is
  // joined before outcome is read.
  release->open();
  client.join();

  ASSERT_TRUE(outcome) << outcome.error().description;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(recorder.body, "first piecesecond piece");
  ASSERT_EQ(recorder.heads.size(), 1u);
  EXPECT_EQ(recorder.heads[0].reason, "OK");
  EXPECT_EQ(recorder.heads[0].content_type(), "text/event-stream");
  EXPECT_FALSE(recorder.heads[0].content_length.has_value());  // chunked

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"x\":1}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-1");
  EXPECT_FALSE(requests[0].header("expect").has_value());
}

TEST(HttpClient, ErrorStatusesDeliverTheWholeBody) {
  FakeHttpServer server;
  // A 5000-byte HTML body on a 502 must arrive whole. An error status is not turned into a
  // failure, and its declared length is reported.
  std::string html = "<html><body>" + std::string(5000, 'x') + "</body></html>";
  server.route("/bad", ScriptedResponse::fixed(502, "text/html; charset=utf-8", html));
  Recorder recorder;
  auto outcome = perform_exchange(post_to(server.base_url() + "/bad"), {}, recorder);
  ASSERT_TRUE(outcome) << outcome.error().description;
  EXPECT_EQ(outcome->status, 502);
  EXPECT_EQ(outcome->reason, "Bad Gateway");
  EXPECT_EQ(outcome->content_type(), "text/html; charset=utf-8");
  EXPECT_EQ(outcome->content_length, html.size());
  EXPECT_EQ(recorder.body, html);
}

// Where an exchange broke decides its kind: before the head nothing arrived, after it the body broke.
TEST(HttpClient, FailuresAreToldApartByWhetherTheHeadArrived) {
  // The key-like query must never reach a message.
  const std::string secret = "?key=SECRET-123";
  // silent and head_then_silence keep the connection open after sending their bytes, so only the
  // idle limit can end those exchanges.
  RawTcpServer closes_at_once("");
  RawTcpServer garbage("this is not http\r\n\r\n");
  // Declares 100 bytes but sends only "only this", so the head arrived, the body failed, and the 9
  // bytes that came are kept.
  RawTcpServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\nonly this");
  RawTcpServer silent("", /*hold=*/true);
  // Sends a head and one 5-byte chunk, then nothing more, so the idle limit fires after the head.
  RawTcpServer head_then_silence("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", /*hold=*/true);
  FakeHttpServer cut_server;
  // The third piece is an unfinished event and the cut comes after it; the expected body holds all
  // three pieces.
  cut_server.route("/cut", ScriptedResponse::sse({"data: {\"a\":", "1}\n\n", "data: {\"b\""}).then(BodyStep::cut()));
  testing::UnansweredListener unanswered;

  // description_part is searched for inside the description. An empty part always matches, so
  // those cases check only the kind and the body.
  struct Case {
    std::string label;
    std::string url;
    HttpFailureKind kind;
    std::string body;
    std::string description_part;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x", HttpFailureKind::no_response, "",
       "Failed to connect"},
      {"closed before the status line", closes_at_once.base_url() + "/x", HttpFailureKind::no_response, "",
       "Empty reply"},
      {"not HTTP", garbage.base_url() + "/x", HttpFailureKind::no_response, "", ""},
      {"silent server", silent.base_url() + "/x", HttpFailureKind::no_response, "", "no data received for 400 ms"},
      {"connect time limit", unanswered.base_url() + "/x", HttpFailureKind::no_response, "", "imeout"},  // libcurl words it two ways
      {"declared length unmet", short_body.base_url() + "/x", HttpFailureKind::body_failed, "only this", ""},
      {"chunked body cut", cut_server.base_url() + "/cut", HttpFailureKind::body_failed, "data: {\"a\":1}\n\ndata: {\"b\"",
       ""},
      {"silence after the head", head_then_silence.base_url() + "/x", HttpFailureKind::body_failed, "hello",
       "no data received for 400 ms"},
  };
  // Short limits keep the silent and unanswered cases quick: 200 ms to connect, and 400 ms without
  // data, the figure the expected descriptions quote.
  HttpOptions options;
  options.connect_timeout = 200ms;
  options.idle_timeout = 400ms;
  for (const auto& c : cases) {
    Recorder recorder;
    // The secret query goes on every URL, and the checks below require that neither it nor the
    // path appears in the description.
    auto outcome = perform_exchange(post_to(c.url + secret), options, recorder);
    ASSERT_FALSE(outcome) << c.label;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.label << ": " << outcome.error().description;
    EXPECT_EQ(recorder.body, c.body) << c.label;
    // A head is delivered exactly when the failure is body_failed.
    EXPECT_EQ(recorder.heads.size(), c.kind == HttpFailureKind::body_failed ? 1u : 0u) << c.label;
    EXPECT_FALSE(outcome.error().description.empty()) << c.label;
    EXPECT_NE(outcome.error().description.find(c.description_part), std::string::npos)
        << c.label << ": " << outcome.error().description;
    EXPECT_EQ(outcome.error().description.find("SECRET"), std::string::npos) << c.label;
    EXPECT_EQ(outcome.error().description.find("/x"), std::string::npos) << c.label;
  }
}

TEST(HttpClient, ABodyThatKeepsArrivingIsNeverCutByTheIdleLimit) {
  FakeHttpServer server;
  ScriptedResponse slow = ScriptedResponse::sse({});
  // Six sends, each followed by a 120 ms pause, take about 720 ms in all, longer than the 500 ms
  // idle limit, while no single gap reaches it. The limit must therefore restart with each piece.
  for (int i = 0; i < 6; ++i) {
    slow = std::move(slow).then(BodyStep::send("tick\n")).then(BodyStep::pause(120ms));
  }
  server.route("/slow", slow);
  HttpOptions options;
  options.idle_timeout = 500ms;  // the whole body takes longer than this, no gap does
  Recorder recorder;
  auto outcome = perform_exchange(post_to(server.base_url() + "/slow"), options, recorder);
  ASSERT_TRUE(outcome) << outcome.error().description;
  EXPECT_EQ(recorder.body, "tick\ntick\ntick\ntick\ntick\ntick\n");
}

TEST(HttpClient, CancellingClosesTheConnection) {
  struct Case {
    std::string label;
    bool by_token;
  } cases[] = {{"stop token", true}, {"polled mark", false}};
  for (const auto& c : cases) {
    FakeHttpServer server;
    auto never = std::make_shared<Gate>();
    server.route("/stream", ScriptedResponse::sse({"data: x\n\n"}).then(BodyStep::wait_for(never)));
    std::stop_source stop;
    std::atomic<bool> marked = false;
    HttpOptions options;
    // The function reads marked, so setting marked makes it return true; request_stop on stop
    // cancels through the token.
    options.cancel = CancelSignal(stop.get_token(), [&] { return marked.load(); });
    Recorder recorder;
    recorder.first_piece = std::make_shared<Gate>();
    HttpResult<ResponseHead> outcome;
    std::thread client([&] { outcome = perform_exchange(post_to(server.base_url() + "/stream"), options, recorder); });
    // Cancels only after the first piece, so it hits an exchange that is already receiving a body
    // the server never finishes.
    ASSERT_TRUE(recorder.first_piece->wait()) << c.label;
    if (c.by_token) {
      stop.request_stop();
    } else {
      marked = true;
    }
    client.join();
    ASSERT_FALSE(outcome) << c.label;
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::cancelled) << c.label;
    // The server sees the client go and never completes a response, which shows that cancelling
    // closed the connection.
    EXPECT_TRUE(server.wait_for_client_gone()) << c.label;
    EXPECT_EQ(server.responses_completed(), 0u) << c.label;
  }
}

TEST(HttpClient, ACancelledSignalStopsBeforeAnythingIsSent) {
  FakeHttpServer server;
  server.route("/x", ScriptedResponse::fixed(200, "text/plain", "body"));
  std::stop_source stop;
  // The token is stopped before the call, so the exchange ends as cancelled and no body arrives.
  stop.request_stop();
  HttpOptions options;
  options.cancel = CancelSignal(stop.get_token());
  Recorder recorder;
  auto outcome = perform_exchange(post_to(server.base_url() + "/x"), options, recorder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::cancelled);
  EXPECT_TRUE(recorder.body.empty());
}

TEST(HttpClient, AReceiverFailureEndsTheExchangeWithItsMessage) {
  FakeHttpServer server;
  auto never = std::make_shared<Gate>();
  // Recorder refuses as soon as 10 bytes are kept, which is the whole first piece if it arrives
  // alone, so the gate that never opens is never reached.
  server.route("/stream", ScriptedResponse::sse({"0123456789", "abcdef"}).then(BodyStep::wait_for(never)));
  Recorder recorder;
  recorder.refuse_after = 10;
  auto outcome = perform_exchange(post_to(server.base_url() + "/stream"), {}, recorder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::receiver_stopped);
  EXPECT_EQ(outcome.error().description, "enough");
  // The refused exchange closes its connection, so the held server sees the client go.
  EXPECT_TRUE(server.wait_for_client_gone());
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  FakeHttpServer server;
  server.route("/x", ScriptedResponse::fixed(200, "text/plain", "body"));
  HttpRequest request = post_to(server.base_url() + "/x");
  // A CR LF inside a value would start a new header line. The request is refused as no_response
  // before any connection, so the server records no request.
  request.headers.push_back({"Authorization", "Bearer k\r\nX-Injected: 1"});
  Recorder recorder;
  auto outcome = perform_exchange(request, {}, recorder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpFailureKind::no_response);
  EXPECT_EQ(outcome.error().description, "the header Authorization contains a line break");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpGet, FollowsRedirectsWithinTheLimitAndReportsTheFinalResponse) {
  FakeHttpServer server;
  auto redirect = [](std::string to) {
    ScriptedResponse response = ScriptedResponse::fixed(302, "text/plain", "moved");
    response.headers = {{"Location", std::move(to)}};
    return response;
  };
  // /a redirects to /b and then to /final, two hops within the limit of five; /loop never ends,
  // and /ftp points away from HTTP.
  server.route("/a", redirect("/b"));
  server.route("/b", redirect("/final"));
  server.route("/final", ScriptedResponse::fixed(404, "text/html", "<p>gone</p>"));
  server.route("/loop", redirect("/loop"));
  server.route("/ftp", redirect("ftp://127.0.0.1/file"));

  HttpOptions options;
  options.max_redirects = 5;
  options.user_agent = "Halvern-Test/1";
  // The final 404 comes back as a success: http_get reports the last response whatever its status,
  // with its 11-byte body under the 1024-byte limit.
  auto found = http_get(server.base_url() + "/a", options, 1024);
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(found->head.status, 404);
  EXPECT_EQ(found->head.reason, "Not Found");
  EXPECT_EQ(found->head.content_type(), "text/html");
  EXPECT_EQ(found->head.content_length, 11u);
  EXPECT_EQ(found->body, "<p>gone</p>");
  EXPECT_FALSE(found->body_over_limit);
  // The user agent is checked on the last request, the one to /final.
  EXPECT_EQ(server.requests().back().header("user-agent"), "Halvern-Test/1");

  auto looping = http_get(server.base_url() + "/loop", options, 1024);
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, HttpFailureKind::no_response);
  // The loop fails once the redirect limit is passed, with a description that mentions redirects.
  EXPECT_NE(looping.error().description.find("redirects"), std::string::npos) << looping.error().description;

  auto to_ftp = http_get(server.base_url() + "/ftp", options, 1024);
  ASSERT_FALSE(to_ftp);
  // A redirect to another scheme fails as no_response; nothing from it is returned.
  EXPECT_EQ(to_ftp.error().kind, HttpFailureKind::no_response);

  // Without following, the redirect itself is the response.
  auto unfollowed = http_get(server.base_url() + "/a", HttpOptions{}, 1024);
  ASSERT_TRUE(unfollowed) << unfollowed.error().description;
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.header("location"), "/b");
}

TEST(HttpGet, StopsReadingPastTheByteLimit) {
  FakeHttpServer server;
  auto never = std::make_shared<Gate>();
  // An endless body: the limit, not the server, ends the exchange.
  server.route("/big", ScriptedResponse::sse({std::string(600, 'a'), std::string(600, 'b')}).then(BodyStep::wait_for(never)));
  server.route("/exact", ScriptedResponse::fixed(200, "text/plain", std::string(1000, 'c')));
  server.route("/declared", ScriptedResponse::fixed(200, "text/plain", std::string(1001, 'd')));
  // With a limit of 1000, the first 600-byte piece fits and the second crosses the limit at 1200.
  // Of the second piece, 401 bytes are kept, 1001 in all, and the body is marked as over the
  // limit.
  auto big = http_get(server.base_url() + "/big", {}, 1000);
  ASSERT_TRUE(big) << big.error().description;
  EXPECT_TRUE(big->body_over_limit);
  // One byte past the limit is kept, never the rest of the piece that crossed it.
  EXPECT_EQ(big->body, std::string(600, 'a') + std::string(401, 'b'));
  // A declared length over the limit ends the exchange before the body.
  auto declared = http_get(server.base_url() + "/declared", {}, 1000);
  ASSERT_TRUE(declared) << declared.error().description;
  EXPECT_TRUE(declared->body_over_limit);
  EXPECT_EQ(declared->body, "");
  EXPECT_EQ(declared->head.content_length, 1001u);
  // Exactly 1000 bytes stays within the limit, so the line falls between 1000 and 1001.
  auto exact = http_get(server.base_url() + "/exact", {}, 1000);
  ASSERT_TRUE(exact) << exact.error().description;
  EXPECT_FALSE(exact->body_over_limit);
  EXPECT_EQ(exact->body.size(), 1000u);
}

// Answers every request with a redirect and keeps the connection open, as a keep-alive server
// does, but resets it when a second request comes on it: the client's reuse fails, and libcurl
// retries on a fresh connection.
class ResetsReusedConnections {
 public:
  // Listens on a loopback port the system picks, reads that port back with getsockname, and serves
  // on its own thread until it is destroyed.
  ResetsReusedConnections() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A failure in bind, listen or getsockname throws before the thread starts, so the test fails
    // at construction.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // The flag is set before join, and serve checks it at least every 50 ms, so the thread ends
  // quickly; the listener is closed only after the thread is gone.
  ~ResetsReusedConnections() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  // Reads up to the end of one request head; false when the connection ends or the test is over.
  bool read_request(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{fd, POLLIN, 0};
      if (m_stop) return false;
      // Waits at most 50 ms at a time, so the stop flag is checked again even while the client
      // sends nothing.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // Zero means the client closed; an error ends the read in the same way.
      if (n <= 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    // The client uses one connection at a time, so they are served one after another.
    while (!m_stop) {
      pollfd waiting{m_listener, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (read_request(fd)) {
        // An empty 302 that points to /next, so every request is redirected again.
        std::string reply = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(fd, reply.data(), reply.size());
        // A second request on the same connection: SO_LINGER with a zero time makes the close
        // below send a reset instead of a normal close.
        if (read_request(fd)) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
      }
      ::close(fd);
    }
  }

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// libcurl's own words for these read "Out of memory" and, when a fault was retried before the
// limit was reached, the text of that fault; the message says what ended the exchange instead.
TEST(HttpGet, OversizedHeadersAndRedirectChainsSayWhatHappened) {
  // One 2 MB header line and 4000 lines of about 110 bytes each, roughly 440 KB, each go past the
  // head size the client accepts.
  RawTcpServer one_long_header("HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 * 1024 * 1024, 'a') +
                               "\r\nContent-Length: 2\r\n\r\nok");
  std::string many_headers;
  for (int i = 0; i < 4000; ++i) many_headers += fmt::format("X-H{}: {}\r\n", i, std::string(100, 'b'));
  RawTcpServer many_long_headers("HTTP/1.1 200 OK\r\n" + many_headers + "Content-Length: 2\r\n\r\nok");
  ResetsReusedConnections resetting;
  FakeHttpServer server;
  // Six redirects in a row, then an answer: one more than allowed.
  for (int i = 1; i <= 6; ++i) {
    ScriptedResponse response = ScriptedResponse::fixed(302, "text/plain", "moved");
    response.headers = {{"Location", fmt::format("/r{}", i + 1)}};
    // /r1 to /r6 each point to the next one, and /r7 answers.
    server.route(fmt::format("/r{}", i), response);
  }
  server.route("/r7", ScriptedResponse::fixed(200, "text/plain", "end"));

  struct Case {
    std::string label, url, description;
  } cases[] = {
      {"one 2 MB header line", one_long_header.base_url() + "/x", "the response header is too large"},
      {"400 KB of headers", many_long_headers.base_url() + "/x", "the response header is too large"},
      {"six redirects", server.base_url() + "/r1", "Maximum (5) redirects followed"},
      {"endless redirects over reset connections", resetting.base_url() + "/x", "Maximum (5) redirects followed"},
  };
  HttpOptions options;
  options.max_redirects = 5;
  for (const auto& c : cases) {
    auto outcome = http_get(c.url, options, 1024);
    ASSERT_FALSE(outcome) << c.label;
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::no_response) << c.label;
    EXPECT_EQ(outcome.error().description, c.description) << c.label;
  }
  // Five are within the limit.
  auto five = http_get(server.base_url() + "/r2", options, 1024);
  ASSERT_TRUE(five) << five.error().description;
  EXPECT_EQ(five->body, "end");
}

TEST(HttpStatus, StandardReasonPhrases) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // 599 and 299 have no standard phrase, so a fixed text follows the number instead.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace halvern::net
