/*
 * Runs download_model against a scripted local HTTP server and checks the outcomes a user can
 * observe. The fixture sends every progress report to one recorder and fixes the weights path and
 * its ".part" sibling. On success the body lands at the weights path and the temporary file is
 * gone. On failure the earlier weights survive and the error text is checked exactly, or by prefix
 * where the transport wording varies. Later tests cover redirects, unreachable servers, the total
 * time limit, stop-token cancellation, the progress JSON and the local_download command's
 * one-at-a-time guard.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "app/app_state.h"
#include "app/command_table.h"
#include "local/download.h"
#include "support/fake_http_server.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BodyStep;
using testing::Gate;
using testing::ScriptedResponse;
using testing::read_text;
using testing::write_text;

// A body of `size` bytes that is not one repeated byte, so a misplaced piece shows.
std::string weights_bytes(size_t size) {
  std::string bytes(size, '\0');
  // Each byte is the low eight bits of i*131 + i/251, so neighbouring bytes differ: i=0 gives 0,
  // i=1 gives 131 and i=2 gives 262 & 0xff = 6.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// Each piece is followed by a 2 ms pause, so the client receives separate arrivals and a progress
// report can fire between them. With `chunked` the server sends no declared length.
ScriptedResponse in_pieces(const std::string& body, size_t piece, bool chunked) {
  ScriptedResponse response;
  response.content_type = "application/octet-stream";
  response.chunked = chunked;
  for (auto& part : testing::split_every(body, piece)) {
    response.body.push_back(BodyStep::send(std::move(part)));
    response.body.push_back(BodyStep::pause(2ms));
  }
  return response;
}

ScriptedResponse redirect_to(const std::string& location) {
  // A 302 with an empty body; only the Location header added below carries the target.
  ScriptedResponse response = ScriptedResponse::fixed(302, "text/plain", "");
  response.headers.emplace_back("Location", location);
  return response;
}

class Download : public ::testing::Test {
 protected:
  fs::path weights() const { return dir / "models" / "tirro-code-1.7b-Q4_K_M.gguf"; }
  // The download writes here first and renames onto weights() only after the whole body has
  // arrived.
  fs::path partial() const { return dir / "models" / "tirro-code-1.7b-Q4_K_M.gguf.part"; }

  // The callback appends under `mutex`, so events stay consistent even if download_model reports
  // from another thread. Defaults give no cancellation and default options.
  Result<uint64_t> run(const std::string& path, DownloadOptions options = {}, std::stop_token stop = {}) {
    return download_model(
        server.base_url() + path, weights(),
        [this](const DownloadProgress& progress) {
          std::lock_guard lock(mutex);
          events.push_back(progress);
        },
        stop, options);
  }

  // Reports never go backwards and all carry the same total.
  void expect_consistent_events(std::optional<uint64_t> total) {
    // Starting from 0 means the first report only has to be non-negative; each later one must be
    // at least its predecessor.
    uint64_t previous = 0;
    for (const auto& event : events) {
      EXPECT_EQ(event.total, total);
      EXPECT_GE(event.written, previous);
      previous = event.written;
    }
  }

  testing::TempDir dir;
  testing::FakeHttpServer server;
  std::mutex mutex;
  // Cleared by tests that loop over cases, so each case checks only its own reports.
  std::vector<DownloadProgress> events;
};

TEST_F(Download, WritesTheBodyAndRenamesItIntoPlace) {
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"declared length", false}, {"chunked without length", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::string body = weights_bytes(300'000);
    server.route("/w", in_pieces(body, 7'000, c.chunked));
    // A stale file already sits at the weights path; the final rename must replace it.
    write_text(weights(), "an earlier download");
    DownloadOptions every_piece;
    // A zero interval asks for a report on every piece, so even the chunked case produces at least
    // two events.
    every_piece.progress_interval = 0ms;
    auto written = run("/w", every_piece);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, body.size());
    EXPECT_TRUE(read_text(weights()) == body);
    EXPECT_FALSE(fs::exists(partial()));
    ASSERT_GE(events.size(), 2u);
    // Without a declared length the total is unknown, so every report carries nullopt rather than
    // the byte count.
    expect_consistent_events(c.chunked ? std::nullopt : std::optional<uint64_t>(body.size()));
    EXPECT_EQ(events.back().written, body.size());
  }
}

TEST_F(Download, CoalescesProgressAndKeepsTheFinalCountExact) {
  std::string body = weights_bytes(500'000);
  server.route("/w", in_pieces(body, 1'000, false));
  DownloadOptions rare;
  // With an hour between reports, only the first piece and the closing exact count get through the
  // coalescing.
  rare.progress_interval = 1h;
  auto written = run("/w", rare);
  ASSERT_TRUE(written.has_value()) << written.error();
  // The first piece, then only the exact final count.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_LT(events[0].written, body.size());
  EXPECT_EQ(events[1].written, body.size());
  expect_consistent_events(body.size());
}

// Each case starts from a fresh models folder holding an old complete file. After the failure,
// that file must be unchanged, and the ".part" file must be absent or hold exactly the bytes that
// arrived.
TEST_F(Download, FailuresLeaveTheWeightsPathUntouched) {
  const std::string old_weights = "an earlier complete download";
  const std::string head = weights_bytes(20'000);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    std::string error;      // the whole message, or its start when `prefix`
    bool prefix;
    std::optional<std::string> partial;  // what the temporary file holds; absent: it does not exist
  } cases[] = {
      {"not found",
       [] {},
       "/missing",
       "download failed: HTTP 404 Not Found (the file may not be published yet)",
       false,
       std::nullopt},
      {"unregistered status",
       [this] { server.route("/odd", ScriptedResponse::fixed(599, "text/plain", "no")); },
       "/odd",
       "download failed: HTTP 599 <unknown status code> (the file may not be published yet)",
       false,
       std::nullopt},
      {"body cut in the middle",
       [&, this] {
         ScriptedResponse cut = in_pieces(head, 5'000, false);
         // The declared million bytes are never sent; the server cuts the connection after the
         // 20000-byte head, so the body ends early and the partial file keeps the head.
         cut.declared_length = 1'000'000;
         server.route("/cut", std::move(cut).then(BodyStep::cut()));
       },
       "/cut",
       "download interrupted: ",
       true,
       head},
      {"full disk",
       [&, this] {
         server.route("/w", in_pieces(head, 5'000, false));
         // The temporary path becomes a symlink to /dev/full, so every write fails with ENOSPC.
         // The check further down skips reading a symlink, so this case's "" is never compared.
         fs::create_symlink("/dev/full", partial());
       },
       "/w",
       "cannot write to disk: No space left on device",
       false,
       ""},
      {"temporary path is a folder",
       [&, this] {
         server.route("/w", in_pieces(head, 5'000, false));
         // A folder at the temporary path makes opening it for writing fail with EISDIR.
         // is_regular_file is false for a folder, so the nullopt check still passes.
         fs::create_directories(partial());
       },
       "/w",
       "cannot write " + partial().string() + ": Is a directory",
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier cases left behind, such as the symlink or the folder at the temporary
    // path.
    fs::remove_all(dir / "models");
    write_text(weights(), old_weights);
    c.prepare();
    auto written = run(c.path);
    ASSERT_FALSE(written.has_value());
    if (c.prefix) {
      EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    } else {
      EXPECT_EQ(written.error(), c.error);
    }
    EXPECT_EQ(read_text(weights()), old_weights);
    if (!c.partial) {
      EXPECT_FALSE(fs::is_regular_file(partial()));
    } else if (!fs::is_symlink(partial())) {
      EXPECT_TRUE(read_text(partial()) == *c.partial);
    }
  }
}

// A non-empty folder at the weights path makes the final rename fail. The complete body must
// remain in the ".part" file.
TEST_F(Download, FinalRenameFailureKeepsTheCompleteTemporaryFile) {
  std::string body = weights_bytes(10'000);
  server.route("/w", in_pieces(body, 4'000, false));
  fs::create_directories(weights() / "inside");
  auto written = run("/w");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "cannot finalise " + weights().string() + ": Is a directory");
  EXPECT_TRUE(read_text(partial()) == body);
}

TEST_F(Download, TheTemporaryFolderMustBeCreatable) {
  server.route("/w", in_pieces("x", 1, false));
  // A regular file where the parent folder should be makes creating blocked/models fail with
  // ENOTDIR before any request is sent.
  write_text(dir / "blocked", "a file where a folder goes");
  auto written = download_model(server.base_url() + "/w", dir / "blocked" / "models" / "w.gguf", {}, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "cannot create " + (dir / "blocked" / "models").string() + ": Not a directory");
}

TEST_F(Download, FollowsAtMostTenRedirectsInARow) {
  std::string body = weights_bytes(1'000);
  server.route("/file", in_pieces(body, 1'000, false));
  // /hop0 -> /hop1 -> ... -> /hop10 -> /file: eleven redirects from /hop0, ten from /hop1.
  for (int hop = 0; hop <= 10; ++hop) {
    server.route("/hop" + std::to_string(hop), redirect_to(hop == 10 ? "/file" : "/hop" + std::to_string(hop + 1)));
  }
  // From /hop1 the chain is exactly ten redirects, which is still allowed.
  auto ten = run("/hop1");
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_TRUE(read_text(weights()) == body);

  // Removed so that the exists check after the eleven-hop failure proves nothing new was written.
  fs::remove(weights());
  auto eleven = run("/hop0");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "download failed: Maximum (10) redirects followed");
  EXPECT_FALSE(fs::exists(weights()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, NoServerIsADownloadFailure) {
  // Both an endpoint that gives no HTTP answer and a port with no listener must be reported under
  // the same "download failed: " prefix.
  auto written = download_model(testing::RawTcpServer("").base_url() + "/w", weights(), {}, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("download failed: ")) << written.error();

  written = download_model("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/w", weights(), {}, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("download failed: Failed to connect to 127.0.0.1")) << written.error();
}

TEST_F(Download, TheTimeLimitCoversTheBody) {
  auto held = std::make_shared<Gate>();
  ScriptedResponse slow = in_pieces(weights_bytes(3'000), 1'000, false);
  // The declared 10000 bytes keep the transfer open after 3000 bytes, while the server blocks on
  // the gate, so the 400 ms limit expires in the middle of the body.
  slow.declared_length = 10'000;
  server.route("/slow", std::move(slow).then(BodyStep::wait_for(held)));
  DownloadOptions short_limit;
  short_limit.total_limit = 400ms;
  auto written = run("/slow", short_limit);
  // Released only after download_model returns, so the server's blocked response can finish.
  held->open();
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("download interrupted: Operation timed out")) << written.error();
  // The 3000 bytes that arrived before the timeout stay in the temporary file.
  EXPECT_EQ(read_text(partial()).size(), 3'000u);
  // The count of the last pieces is reported even though the body broke off.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().written, 3'000u);

  // Before any response: the connection never completes.
  testing::UnansweredListener silent;
  // Here the limit expires before any response, which is reported as "download failed" rather than
  // "interrupted".
  written = download_model(silent.base_url() + "/w", weights(), {}, {}, short_limit);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("download failed: ")) << written.error();
}

TEST_F(Download, StopsWhenTheApplicationCloses) {
  auto held = std::make_shared<Gate>();
  auto reached = std::make_shared<Gate>();
  ScriptedResponse endless = in_pieces(weights_bytes(2'000), 1'000, false);
  endless.declared_length = 1'000'000;
  // `reached` signals once the first 2000 bytes are sent; the response then blocks on `held`, so
  // only the stop token can end the download.
  server.route("/w", std::move(endless).then(BodyStep::reached(reached)).then(BodyStep::wait_for(held)));
  std::stop_source closing;
  auto outcome = std::async(std::launch::async, [&] { return run("/w", {}, closing.get_token()); });
  ASSERT_TRUE(reached->wait());
  closing.request_stop();
  // A 10 s bound keeps a download that ignores the stop request from hanging the test.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto written = outcome.get();
  held->open();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "download interrupted: the exchange was cancelled");
  EXPECT_FALSE(fs::exists(weights()));
}

TEST(DownloadProgressPayload, KeysInAlphabeticalOrder) {
  // {1234, 56} fills total then written; the encoded keys come out alphabetically, and a missing
  // total is written as null.
  EXPECT_EQ(dump_compact(encode_download_progress({1234, 56})), "{\"total\":1234,\"written\":56}");
  EXPECT_EQ(dump_compact(encode_download_progress({std::nullopt, 0})), "{\"total\":null,\"written\":0}");
}

// The command's own guard and its release, without reaching the network.
TEST(DownloadCommand, OneAtATimeAndTheGuardIsReleasedAfterAFailure) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  // A file at the models path makes every download fail at folder creation, so the command runs
  // without touching the network.
  write_text(home.data_dir() / "models", "a file where the folder goes");
  CommandTable table = build_command_table();
  AppState state;
  testing::RecordingSink sink;
  auto call = [&] {
    // The promise turns the completion callback into a blocking result; get() waits until
    // dispatch_command calls it.
    std::promise<Result<ordered_json>> outcome;
    dispatch_command(table, CommandContext{state, sink}, "local_download", json::object(),
                     [&](Result<ordered_json> result) { outcome.set_value(std::move(result)); });
    return outcome.get_future().get();
  };
  const std::string cannot_create = "cannot create " + (home.data_dir() / "models").string() + ": Not a directory";
  // Two identical failures in a row show the guard was released after the first one; otherwise the
  // second would be refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), cannot_create);
  }
  // Set directly, as another running download would leave it.
  state.download_running = true;  // as while another download runs
  auto refused = call();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a download is already running");
  // A refused call must leave the other download's flag set.
  EXPECT_TRUE(state.download_running);
  // Lets any background task the command queued finish before `state` is destroyed.
  state.tasks.wait_idle();
}

}  // namespace
}  // namespace halvern
