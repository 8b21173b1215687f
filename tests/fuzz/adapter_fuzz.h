#pragma once

// What the fuzz targets of the provider adapters share: a response replayed through an adapter's
// reader (`replay_sse_exchange`), and the adapter contract checked on the events it queued.
//
// Input of every adapter target: a flags byte (bit 1: the body breaks off after its last byte;
// bits 2-4: the status, 200 for 0 to 3, then 401, 404, 429, 503; bit 0 is the adapter's own), a
// byte that cuts the body into pieces, then the body.

#include <functional>
#include <memory>
#include <span>

#include "events.h"
#include "fuzz_support.h"
#include "providers/http_errors.h"
#include "providers/sse_exchange.h"

namespace halvern::fuzz {

struct AdapterInput {
  bool own_flag = false;
  bool broken = false;
  int status = 200;
  uint8_t seed = 0;
  std::string_view body;
};

inline AdapterInput read_adapter_input(std::string_view input) {
  static constexpr int kStatuses[8] = {200, 200, 200, 200, 401, 404, 429, 503};
  AdapterInput out;
  uint8_t flags = take_byte(input);
  out.own_flag = flags & 1;
  out.broken = flags & 2;
  out.status = kStatuses[(flags >> 2) & 7];
  out.seed = take_byte(input);
  out.body = input;
  return out;
}

inline constexpr std::string_view kBreakDescription = "Connection closed early";

struct AdapterRules {
  std::function<std::unique_ptr<SsePayloadReader>(const EventSender&)> make_reader;
  std::string_view generated_id_prefix;  // followed by a UUID
  bool empty_texts = false;              // texts and error messages pass as received, empty ones too
  bool done_after_interruption = false;  // the reader ends a broken stream like a finished one
  // A final event that the reader may queue before the end of the body (never delivered past).
  std::function<bool(const ChatEvent&)> early_final = [](const ChatEvent&) { return false; };
  std::span<const std::string> hidden;
};

struct Replayed {
  Status status;
  std::vector<ChatEvent> events;
};

inline Replayed replay(const AdapterRules& rules, const AdapterInput& input, std::vector<std::string_view> pieces) {
  ReplayedResponse response;
  response.head.status = input.status;
  response.body_pieces = std::move(pieces);
  if (input.broken) response.failure = net::HttpFailure{net::HttpFailureKind::body_failed, std::string(kBreakDescription)};
  auto queue = std::make_shared<EventQueue>();
  EventSender sender(queue);
  auto reader = rules.make_reader(sender);
  Replayed out{replay_sse_exchange(response, sender, *reader, rules.hidden), {}};
  out.events = drain(*queue);
  return out;
}

// The contract of an adapter: an error status queues one "error" and nothing else; a success
// queues what the stream held, its final events where the rules allow them, and ends with "done"
// (or "stream interrupted" when the body broke off); the events do not depend on how the body was
// cut; every text is UTF-8, and no hidden text appears in an error.
inline void check_adapter(const AdapterRules& rules, const AdapterInput& input) {
  Replayed whole = replay(rules, input, {input.body});
  FUZZ_CHECK(whole.status.has_value(), "the exchange failed: {}", whole.status.error());
  const std::vector<ChatEvent>& queued = whole.events;
  check_event_shapes(queued, rules.empty_texts ? TextEvents::may_be_empty : TextEvents::not_empty);
  check_valid_texts(queued);
  for (const ChatEvent& event : queued) {
    if (event.type != ChatEvent::Type::error) continue;
    for (const std::string& secret : rules.hidden) {
      if (secret.size() >= kShortestHiddenText) FUZZ_CHECK(event.text.find(secret) == std::string::npos, "an error shows a hidden text");
    }
  }

  if (input.status != 200) {
    std::string expected = http_error_message(input.status, input.broken ? "" : input.body, rules.hidden);
    FUZZ_CHECK(queued.size() == 1 && queued[0] == ChatEvent::error(expected), "an error status queued {} events",
               queued.size());
    return;
  }

  ChatEvent interrupted = ChatEvent::error(stream_interrupted_message(kBreakDescription));
  FUZZ_CHECK(!queued.empty(), "nothing was queued");
  const ChatEvent& last = queued.back();
  if (!input.broken || rules.done_after_interruption) {
    FUZZ_CHECK(last.type == ChatEvent::Type::done, "the last event queued is not done");
  } else {
    FUZZ_CHECK(last == interrupted, "the last event queued is not the break");
  }
  size_t breaks = 0;
  for (size_t i = 0; i + 1 < queued.size(); ++i) {
    const ChatEvent& event = queued[i];
    if (!event.ends_stream()) continue;
    if (event == interrupted && input.broken) {
      ++breaks;
      continue;
    }
    FUZZ_CHECK(rules.early_final(event), "an unexpected final event before the end: {}", event.text);
  }
  breaks += last == interrupted;
  FUZZ_CHECK(breaks == (input.broken ? 1u : 0u), "{} breaks queued", breaks);
  std::vector<ChatEvent> seen = delivered(queued);
  FUZZ_CHECK(seen.back().ends_stream(), "the stream task would wait for ever");

  // The payloads are the same however the body is cut, so the events are too, event for event.
  auto normal = [&](const std::vector<ChatEvent>& events) {
    return without_generated_ids(events, rules.generated_id_prefix, 36);
  };
  std::vector<ChatEvent> expected = normal(queued);
  for (const auto& pieces : {cut_pieces(input.body, input.seed), single_bytes(input.body)}) {
    Replayed cut = replay(rules, input, pieces);
    FUZZ_CHECK(cut.status.has_value());
    FUZZ_CHECK(normal(cut.events) == expected, "{} pieces gave other events", pieces.size());
  }
}

}  // namespace halvern::fuzz
