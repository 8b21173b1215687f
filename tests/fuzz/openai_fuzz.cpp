// The OpenAI-compatible adapter's reading of a response, from raw body text to queued events.
// Input: a flags byte (bit 0: the tool grammar was sent; bit 1: the body breaks after the last
// byte; bits 2-4: the status, 200 for 0 to 3), a byte that cuts the body into pieces, the body.
// A successful response queues "done" last, and before it at most the refusal of an invalid text
// tool call and, for a broken body, "stream interrupted"; the stream task delivers up to the first
// of these. An error status queues one "error" and nothing else. The events do not depend on how the body was cut, and every text in them is UTF-8.

#include <memory>

#include "events.h"
#include "fuzz_support.h"
#include "providers/http_errors.h"
#include "providers/local_tools.h"
#include "providers/openai.h"

namespace {

using namespace halvern;

constexpr int kStatuses[8] = {200, 200, 200, 200, 401, 404, 429, 503};
constexpr std::string_view kBreak = "Connection closed early";

struct Replay {
  Status status;
  std::vector<ChatEvent> events;
};

Replay replay(int status, const std::vector<std::string_view>& pieces, bool broken, bool grammar) {
  net::ResponseHead head;
  head.status = status;
  std::optional<net::HttpFailure> failure;
  if (broken) failure = net::HttpFailure{net::HttpFailureKind::body_failed, std::string(kBreak)};
  auto queue = std::make_shared<EventQueue>();
  Replay out;
  out.status = replay_openai_response(head, pieces, failure, grammar, EventSender(queue));
  out.events = fuzz::drain(*queue);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  uint8_t flags = fuzz::take_byte(input);
  uint8_t seed = fuzz::take_byte(input);
  bool grammar = flags & 1;
  bool broken = flags & 2;
  int status = kStatuses[(flags >> 2) & 7];

  Replay whole = replay(status, {input}, broken, grammar);
  FUZZ_CHECK(whole.status.has_value(), "the replay failed: {}", whole.status.error());
  const std::vector<ChatEvent>& queued = whole.events;
  fuzz::check_event_shapes(queued);
  fuzz::check_valid_texts(queued);

  if (status != 200) {
    std::string expected = http_error_message(status, broken ? "" : input);
    FUZZ_CHECK(queued.size() == 1 && queued[0] == ChatEvent::error(expected), "an error status queued {} events",
               queued.size());
    return 0;
  }

  // The queue ends with "done". Before it, only two final events may stand: the local tool-call
  // protocol's refusal of an invalid call (with the grammar) and the break (a broken body, once);
  // the stream task delivers up to the first of them.
  FUZZ_CHECK(queued.back() == ChatEvent::done(), "the last event queued is not done");
  ChatEvent interrupted = ChatEvent::error(stream_interrupted_message(kBreak));
  ChatEvent refused = ChatEvent::error(std::string(kInvalidToolCallMessage));
  size_t breaks = 0, refusals = 0;
  for (size_t i = 0; i + 1 < queued.size(); ++i) {
    const ChatEvent& event = queued[i];
    if (!event.ends_stream()) continue;
    FUZZ_CHECK(event == interrupted || (grammar && event == refused), "an unexpected final event: {}", event.text);
    breaks += event == interrupted;
    refusals += event == refused;
  }
  FUZZ_CHECK(breaks == (broken ? 1u : 0u) && refusals <= 1, "{} breaks, {} refusals", breaks, refusals);
  std::vector<ChatEvent> seen = fuzz::delivered(queued);
  if (broken && refusals == 0) FUZZ_CHECK(seen.back() == interrupted, "the break is not the final event");

  // The same response cut into pieces, and one byte at a time.
  // The payloads are the same, so the events are too, piece for piece; only generated ids differ.
  auto normal = [](const std::vector<ChatEvent>& events) { return fuzz::without_generated_ids(events, "call_", 36); };
  std::vector<ChatEvent> expected = normal(queued);
  for (const auto& pieces : {fuzz::cut_pieces(input, seed), fuzz::single_bytes(input)}) {
    Replay cut = replay(status, pieces, broken, grammar);
    FUZZ_CHECK(cut.status.has_value());
    FUZZ_CHECK(normal(cut.events) == expected, "{} pieces gave other events", pieces.size());
  }
  return 0;
}
