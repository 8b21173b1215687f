/*
 * Tests drain_sse_events, which takes an SseBuffer and the next piece of a server-sent event
 * stream and returns the data payloads of every event completed so far, keeping the unfinished
 * tail in the buffer for the next call. The helper drain_in_pieces replays one stream through a
 * single buffer cut into fixed-size pieces, so each case is checked against many ways of splitting
 * it. The other tests watch the buffer's unfinished_size and its overflow message, which is set
 * once an event grows past the buffer's byte bound and after which nothing more is read.
 */
#include "providers/sse.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using Payloads = std::vector<std::string>;

// Feeds `stream` in pieces of `size` bytes and collects every payload.
Payloads drain_in_pieces(std::string_view stream, size_t size) {
  // One buffer lives across all pieces; a fresh buffer per piece would lose the tail held between
  // calls.
  SseBuffer buffer;
  Payloads all;
  // The last piece may be shorter because substr clips at the end: a 10-byte stream in pieces of 3
  // is fed as 3, 3, 3 and 1 bytes.
  for (size_t at = 0; at < stream.size(); at += size) {
    for (auto& payload : drain_sse_events(buffer, stream.substr(at, size))) all.push_back(std::move(payload));
  }
  return all;
}

TEST(DrainSseEvents, EveryWayOfCuttingTheStreamGivesTheSamePayloads) {
  struct Case {
    std::string label;
    std::string stream;
    Payloads payloads;
  } cases[] = {
      {"lf events", "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf and lf events mixed", "data: one\r\n\r\ndata: two\n\ndata: three\r\n\r\n", {"one", "two", "three"}},
      {"other lines ignored", ": keep-alive\n\nevent: message\nid: 7\ndata: x\nretry: 10\n\n", {"x"}},
      {"each data line is its own payload", "data: a\ndata: b\n\n", {"a", "b"}},
      {"white space skipped before and after data:", "  \tdata:    spaced\n\ndata:tight\n\n", {"spaced", "tight"}},
      {"empty payload", "data:\n\n", {""}},
      {"carriage return at a line end dropped", "data: x\r\ndata: y\r\n\n", {"x", "y"}},
      {"the earliest separator wins", "data: a\n\r\n\r\ndata: b\n\n", {"a", "b"}},
      {"a character split across pieces arrives whole", "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      {"invalid bytes become U+FFFD", "data: a\xFF" "b\xC3\n\n", {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
      {"DONE is passed on uninterpreted", "data: [DONE]\n\n", {"[DONE]"}},
      {"an unfinished event yields nothing", "data: {\"a\":1}\n\ndata: {\"held", {"{\"a\":1}"}},
      {"a lone carriage return is no separator", "data: a\r\rdata: b\n\n", {"a\r\rdata: b"}},
  };
  for (const auto& c : cases) {
    // Small sizes split separators, CR LF pairs and multi-byte characters at many different
    // points; the full size feeds the whole stream in one call.
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, c.stream.size()}) {
      EXPECT_EQ(drain_in_pieces(c.stream, size), c.payloads) << c.label << " in pieces of " << size;
    }
  }
}

TEST(DrainSseEvents, HoldsAnUnfinishedEventUntilItsSeparatorArrives) {
  SseBuffer buffer;
  EXPECT_EQ(drain_sse_events(buffer, "data: {\"a\":"), Payloads{});
  // The held text is "data: " (6 bytes) plus {"a": (5 bytes), so 11.
  EXPECT_EQ(buffer.unfinished_size(), 11u);
  // A single line feed ends a line but not an event, so nothing is returned yet.
  EXPECT_EQ(drain_sse_events(buffer, "1}\n"), Payloads{});
  // The leading line feed completes the held event's separator; its payload comes first, then the
  // two events of this piece, in stream order.
  EXPECT_EQ(drain_sse_events(buffer, "\ndata: x\n\ndata: y\n\n"), (Payloads{"{\"a\":1}", "x", "y"}));
  EXPECT_EQ(buffer.unfinished_size(), 0u);
}

TEST(DrainSseEvents, AnEventThatNeverEndsStopsAtTheBound) {
  // The bound here is 1000 held bytes instead of the default.
  SseBuffer buffer(1000);
  // After "ok" is returned the held tail is "data: " plus 900 bytes, 906 in all, still under the
  // bound.
  EXPECT_EQ(drain_sse_events(buffer, "data: ok\n\ndata: " + std::string(900, 'x')), Payloads{"ok"});
  EXPECT_FALSE(buffer.overflow());
  // 200 more bytes make 1106 with no separator, past 1000: nothing is returned and the overflow
  // message is set.
  EXPECT_EQ(drain_sse_events(buffer, std::string(200, 'x')), Payloads{});
  ASSERT_TRUE(buffer.overflow());
  EXPECT_EQ(*buffer.overflow(), "an event grew past 1000 bytes without ending");
  // The held bytes are dropped once the bound is passed.
  EXPECT_EQ(buffer.unfinished_size(), 0u);
  // Nothing more is read once the bound was passed.
  EXPECT_EQ(drain_sse_events(buffer, "\n\ndata: late\n\n"), Payloads{});

  SseBuffer standard;
  // With the default bound kMaxUnfinishedSseEvent, a single byte past it is enough to set
  // overflow.
  drain_sse_events(standard, std::string(kMaxUnfinishedSseEvent + 1, 'x'));
  ASSERT_TRUE(standard.overflow());
  EXPECT_EQ(*standard.overflow(), "an event grew past 16 MiB without ending");
}

TEST(DrainSseEvents, AnEventJustUnderTheBoundIsRead) {
  SseBuffer buffer(1000);
  std::string event = "data: " + std::string(992, 'y');  // 998 bytes, plus "\n" then "\n"
  // After the first line feed 999 bytes are held, under the bound of 1000.
  EXPECT_EQ(drain_sse_events(buffer, event + "\n"), Payloads{});
  // The second line feed brings the event to exactly 1000 bytes and completes it; reaching the
  // bound without passing it is not an overflow.
  EXPECT_EQ(drain_sse_events(buffer, "\n"), Payloads{std::string(992, 'y')});
  EXPECT_FALSE(buffer.overflow());
}

}  // namespace
}  // namespace halvern
