/*
 * Tests web_fetch, which GETs an http or https address and returns "[status] url\n\n" followed by
 * the body as text. Local fake servers supply the pages. FakeHttpServer serves scripted routes and
 * records requests, and RawTcpServer sends one fixed raw reply. The cases cover HTML-to-text
 * conversion chosen by content type, address and scheme checks, the body and text size limits,
 * redirect limits, and "could not reach" versus "could not read" failures. They also cover ending
 * a request through a stop token and calling the tool through the built binary.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "tools/web_fetch.h"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using testing::BodyStep;
using testing::FakeHttpServer;
using testing::Gate;
using testing::RawTcpServer;
using testing::ScriptedResponse;

// The body is HTML, so a redirect that was not followed would show "moved" instead of the target
// page.
ScriptedResponse redirect_to(std::string location, int status = 302) {
  ScriptedResponse response = ScriptedResponse::fixed(status, "text/html", "<a href=\"elsewhere\">moved</a>");
  response.headers = {{"Location", std::move(location)}};
  return response;
}

TEST(WebFetch, ReturnsThePageAsTextUnderItsStatus) {
  FakeHttpServer server;
  // Tag names in capitals, script and style contents, runs of spaces and entities are all in the
  // page, so the expected text shows dropped scripts, collapsed spaces and decoded entities.
  const std::string page =
      "<!DOCTYPE html>\n<HTML>\n<HEAD><TITLE>Docs</TITLE><STYLE>body { margin: 0 }</STYLE></HEAD>\n<body>\n"
      "  <SCRIPT>document.write('<p>no</p>')</SCRIPT>\n"
      "  <h1>Getting   started</h1>\n  <p>Install with <code>apt&nbsp;install</code> &amp; run.</p>\n"
      "  <ul><li>one</li><LI>two</LI></ul>\n  <p>a &lt;b&gt; &quot;c&quot; &#39;d&#39;</p>\n</body>\n</HTML>\n";
  // Every case is fetched from the same server by its path and compared with the full formatted
  // result.
  struct Case {
    std::string path;
    ScriptedResponse response;
    std::string text;  // after "[status] url\n\n"
    std::string status = "200 OK";
  } cases[] = {
      {"/page", ScriptedResponse::fixed(200, "text/html; charset=utf-8", page),
       "Getting started\nInstall with apt install & run.\none\ntwo\na <b> \"c\" 'd'"},
      // Plain text is returned as it is, apart from the ends.
      {"/plain", ScriptedResponse::fixed(200, "text/plain", "\n  fn main() {\n    a && <b> &amp; c\n}\n\n"),
       "fn main() {\n    a && <b> &amp; c\n}"},
      // ... unless it starts with a tag.
      {"/tagged", ScriptedResponse::fixed(200, "text/plain", " \n <p>Hello</p>  <p>world</p>"), "Hello\nworld"},
      {"/xhtml", ScriptedResponse::fixed(200, "application/xhtml+xml", "Text <b>bold</b>"), "Text bold"},
      // "html" is looked for as it is written.
      {"/upper", ScriptedResponse::fixed(200, "TEXT/HTML", "Text <b>bold</b>"), "Text <b>bold</b>"},
      {"/unclosed", ScriptedResponse::fixed(200, "text/html", "<p>shown</p><script>var a = 1;<p>hidden</p>"), "shown"},
      // Invalid UTF-8 is replaced, never refused.
      {"/latin1", ScriptedResponse::fixed(200, "text/plain; charset=iso-8859-1", "caf\xe9 cr\xe8me"),
       "caf\ufffd cr\ufffdme"},
      {"/empty", ScriptedResponse::fixed(200, "text/plain", ""), ""},
      // An error status is a page like any other.
      {"/gone", ScriptedResponse::fixed(404, "text/html", "<h1>Not here</h1>"), "Not here", "404 Not Found"},
      {"/odd", ScriptedResponse::fixed(599, "text/plain", "odd"), "odd", "599 <unknown status code>"},
      {"/teapot", ScriptedResponse::fixed(418, "text/plain", "short and stout"), "short and stout",
       "418 <unknown status code>"},
  };
  // All routes are registered before any fetch is made.
  for (auto& c : cases) server.route(c.path, c.response);
  for (const auto& c : cases) {
    std::string url = server.base_url() + c.path;
    EXPECT_EQ(web_fetch(url), ToolResult::success("[" + c.status + "] " + url + "\n\n" + c.text)) << c.path;
  }
  // Every recorded request must be a GET with kWebUserAgent and an empty body.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("user-agent"), std::string(kWebUserAgent));
    EXPECT_EQ(request.body, "");
  }
}

TEST(WebFetch, AContentTypeThatIsNotPlainAsciiCountsAsNone) {
  // Builds a raw response by hand so the Content-Type line can hold bytes a normal server would
  // not send. Content-Length 16 is the length of "Text <b>bold</b>".
  auto reply = [](const std::string& content_type_line) {
    return "HTTP/1.1 200 OK\r\n" + content_type_line + "Content-Length: 16\r\nConnection: close\r\n\r\nText <b>bold</b>";
  };
  // A tab before charset still reads as HTML. A non-ASCII byte in the header, or no header at all,
  // leaves the body as raw text.
  struct Case {
    std::string content_type_line, text;
  } cases[] = {
      {"Content-Type: text/html;\tcharset=utf-8\r\n", "Text bold"},
      {"Content-Type: text/html; title=\"caf\xc3\xa9\"\r\n", "Text <b>bold</b>"},
      {"", "Text <b>bold</b>"},
  };
  for (const auto& c : cases) {
    RawTcpServer server(reply(c.content_type_line));
    std::string url = server.base_url() + "/x";
    EXPECT_EQ(web_fetch(url), ToolResult::success("[200 OK] " + url + "\n\n" + c.text)) << c.content_type_line;
  }
}

TEST(WebFetch, AddressesItWillNotFetch) {
  struct Case {
    std::string url, output;
  } cases[] = {
      {"example.com/docs", "not a valid URL: relative URL without a base"},
      {"http://", "not a valid URL: No host part in the URL"},
      {"http://exa mple.com/", "not a valid URL: Bad hostname"},
      {"ftp://127.0.0.1/file", "only http and https are allowed, got ftp"},
      {"FILE:///etc/passwd", "only http and https are allowed, got file"},
      {"javascript:alert(1)", "only http and https are allowed, got javascript"},
  };
  // Parse errors carry the URL parser's message. The scheme check reports the scheme in lower
  // case, so "FILE" appears as "file".
  for (const auto& c : cases) EXPECT_EQ(web_fetch(c.url), ToolResult::failure(c.output)) << c.url;
}

TEST(WebFetch, TheUrlArgumentIsShownAsGiven) {
  FakeHttpServer server;
  server.route("/a b", ScriptedResponse::fixed(200, "text/plain", "spaced"));
  // Leading spaces, an upper-case scheme, a space in the path and a fragment are all echoed back
  // exactly in the output line.
  std::string url = "  HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a b#top";
  EXPECT_EQ(web_fetch(url), ToolResult::success("[200 OK] " + url + "\n\nspaced"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/a b");  // sent as /a%20b, decoded by the server
}

TEST(WebFetch, BodySizeLimit) {
  FakeHttpServer server;
  auto never = std::make_shared<Gate>();
  // 524288 bytes is the largest body read. One byte more is refused, with the declared size in the
  // message.
  server.route("/exact", ScriptedResponse::fixed(200, "text/plain", std::string(524'288, 'a')));
  server.route("/over", ScriptedResponse::fixed(200, "text/plain", std::string(524'289, 'a')));
  // No declared length, and a body that never ends: reading stops at the limit.
  server.route("/endless", ScriptedResponse::sse({std::string(300'000, 'b'), std::string(300'000, 'b')})
                               .then(BodyStep::wait_for(never)));

  auto exact = web_fetch(server.base_url() + "/exact");
  EXPECT_TRUE(exact.ok);
  // An accepted body is still cut to the text limit and marked "[truncated]".
  EXPECT_TRUE(exact.output.ends_with(std::string(100, 'a') + "\n\n[truncated]"));

  std::string over = server.base_url() + "/over";
  EXPECT_EQ(web_fetch(over),
            ToolResult::failure(over + " is 524289 bytes — too large to read. Fetch a more specific page."));
  std::string endless = server.base_url() + "/endless";
  EXPECT_EQ(web_fetch(endless),
            ToolResult::failure(endless + " is more than 524288 bytes — too large to read. Fetch a more specific page."));
}

TEST(WebFetch, LongTextIsCutOnACharacterBoundary) {
  FakeHttpServer server;
  // "é" takes bytes 24575 and 24576, so the cut falls inside it and moves back before it.
  std::string straddling = std::string(24'575, 'a') + "\u00e9" + std::string(30'000 - 24'577, 'z');
  ASSERT_EQ(straddling.size(), 30'000u);
  // Here "é" ends exactly at the limit, so it is kept whole.
  std::string fitting = std::string(24'574, 'a') + "\u00e9" + std::string(30'000 - 24'576, 'z');
  std::string at_limit = std::string(24'576, 'c');
  server.route("/straddling", ScriptedResponse::fixed(200, "text/plain", straddling));
  server.route("/fitting", ScriptedResponse::fixed(200, "text/plain", fitting));
  // The padding spaces are trimmed before measuring, so 24576 bytes fit with no marker.
  server.route("/at-limit", ScriptedResponse::fixed(200, "text/plain", "  " + at_limit + "  "));

  std::string base = server.base_url();
  EXPECT_EQ(web_fetch(base + "/straddling").output,
            "[200 OK] " + base + "/straddling\n\n" + std::string(24'575, 'a') + "\n\n[truncated]");
  EXPECT_EQ(web_fetch(base + "/fitting").output,
            "[200 OK] " + base + "/fitting\n\n" + std::string(24'574, 'a') + "\u00e9\n\n[truncated]");
  EXPECT_EQ(web_fetch(base + "/at-limit").output, "[200 OK] " + base + "/at-limit\n\n" + at_limit);
}

TEST(WebFetch, FollowsAtMostFiveRedirectsToHttpOnly) {
  FakeHttpServer server;
  // Builds the chain /r1 → /r2 → … → /r7, where only /r7 serves a page.
  for (int i = 1; i <= 6; ++i) server.route("/r" + std::to_string(i), redirect_to("/r" + std::to_string(i + 1)));
  server.route("/r7", ScriptedResponse::fixed(200, "text/plain", "arrived"));
  server.route("/to-ftp", redirect_to("ftp://127.0.0.1:" + std::to_string(server.port()) + "/secret", 301));
  server.route("/to-file", redirect_to("file:///etc/passwd", 307));
  std::string base = server.base_url();

  // Five redirects in a row are followed; the page is shown under the address that was asked for.
  std::string five = base + "/r2";
  EXPECT_EQ(web_fetch(five), ToolResult::success("[200 OK] " + five + "\n\narrived"));
  // A sixth fails the request.
  std::string six = base + "/r1";
  // /r1 needs six redirects, one more than allowed.
  auto too_many = web_fetch(six);
  EXPECT_FALSE(too_many.ok);
  EXPECT_TRUE(too_many.output.starts_with("could not reach " + six + ": ")) << too_many.output;
  EXPECT_NE(too_many.output.find("redirects"), std::string::npos) << too_many.output;

  for (const char* path : {"/to-ftp", "/to-file"}) {
    auto refused = web_fetch(base + path);
    EXPECT_FALSE(refused.ok) << path;
    EXPECT_TRUE(refused.output.starts_with("could not reach " + base + path + ": ")) << refused.output;
    // "root:" must be absent, so no local file contents leak into the output.
    EXPECT_EQ(refused.output.find("root:"), std::string::npos) << refused.output;
  }
  // The ftp target must never be requested from the server.
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/secret");
}

TEST(WebFetch, NetworkFailures) {
  FakeHttpServer server;
  // The head arrives, then the body stops short of its declared length.
  ScriptedResponse cut = ScriptedResponse::fixed(200, "text/plain", "partial");
  // Declares 1000 bytes, sends "partial" and then closes, so the body read fails after the head
  // has arrived.
  cut.declared_length = 1000;
  cut.body.push_back(BodyStep::cut());
  server.route("/cut", cut);
  // Slower than the limit: the head arrives, the rest of the body does not in time.
  server.route("/slow", ScriptedResponse::sse({"first piece "}).then(BodyStep::pause(5s)).then(BodyStep::send("late")));
  testing::UnansweredListener unanswered;
  // A closed port refuses the connection, so this fails before any response arrives.
  std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";

  auto starts = [](const ToolResult& result, const std::string& prefix) {
    // Also requires text after the prefix, so each failure must carry a cause.
    return !result.ok && result.output.starts_with(prefix) && result.output.size() > prefix.size();
  };
  std::string base = server.base_url();
  auto cut_result = web_fetch(base + "/cut");
  EXPECT_TRUE(starts(cut_result, "could not read " + base + "/cut: ")) << cut_result.output;
  // The third argument is the timeout; {} leaves the stop token at its default.
  auto slow = web_fetch(base + "/slow", {}, 300ms);
  EXPECT_TRUE(starts(slow, "could not read " + base + "/slow: ")) << slow.output;
  auto hanging = web_fetch(unanswered.base_url() + "/", {}, 300ms);
  EXPECT_TRUE(starts(hanging, "could not reach " + unanswered.base_url() + "/: ")) << hanging.output;
  auto closed = web_fetch(refused);
  EXPECT_TRUE(starts(closed, "could not reach " + refused + ": ")) << closed.output;
}

TEST(WebFetch, StopEndsAWaitingRequest) {
  FakeHttpServer server;
  auto never = std::make_shared<Gate>();
  server.route("/held", ScriptedResponse::sse({"x"}).then(BodyStep::wait_for(never)));
  std::stop_source stop;
  // Stops only after the server has seen the request, so the stop ends a fetch that is already
  // waiting. The gate never opens, so nothing else can end it.
  std::thread stopper([&] {
    server.wait_for_requests(1);
    stop.request_stop();
  });
  auto result = web_fetch(server.base_url() + "/held", stop.get_token());
  stopper.join();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.output.starts_with("could not reach " + server.base_url() + "/held: ")) << result.output;
}

TEST(WebFetchInvoke, RunToolFetchesThroughTheRealBinary) {
  testing::TempDir home;
  // Points HOME and XDG_DATA_HOME into a temporary folder, so the binary writes nothing under the
  // real home.
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()}};
  FakeHttpServer server;
  server.route("/doc", ScriptedResponse::fixed(200, "text/html", "<p>Hello &amp; welcome</p>"));
  std::string url = server.base_url() + "/doc";
  // Runs the built binary's run_tool command with a JSON request naming the tool and its url
  // argument.
  auto run = testing::run_invoke("run_tool", dump_compact(json{{"name", "web_fetch"}, {"arguments", {{"url", url}}}}), env);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Expects compact JSON with "ok" before "output" plus a newline. ordered_json keeps that key
  // order.
  EXPECT_EQ(run.out, dump_compact(ordered_json{{"ok", true}, {"output", "[200 OK] " + url + "\n\nHello & welcome"}}) + "\n");
}

}  // namespace
}  // namespace halvern
