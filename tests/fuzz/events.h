#pragma once

// Reading back what an adapter queued, for the fuzz targets of the adapters and the local
// tool-call parser.

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "providers/chat.h"

namespace halvern::fuzz {

inline std::vector<ChatEvent> drain(EventQueue& queue) {
  std::vector<ChatEvent> events;
  while (auto event = queue.pop_for(std::chrono::milliseconds(0))) events.push_back(std::move(*event));
  return events;
}

// The events as the stream task delivers them: up to and including the first "done" or "error".
inline std::vector<ChatEvent> delivered(const std::vector<ChatEvent>& queued) {
  std::vector<ChatEvent> out;
  for (const ChatEvent& event : queued) {
    out.push_back(event);
    if (event.ends_stream()) break;
  }
  return out;
}

// Generated tool-call ids ("call_" or "toolu_" and a random part) differ from run to run;
// `prefix` followed by `random_length` characters is replaced by the prefix alone.
inline std::vector<ChatEvent> without_generated_ids(std::vector<ChatEvent> events, std::string_view prefix,
                                                     size_t random_length) {
  for (ChatEvent& event : events) {
    if (event.type == ChatEvent::Type::tool_call && event.id.size() == prefix.size() + random_length &&
        event.id.starts_with(prefix)) {
      event.id = prefix;
    }
  }
  return events;
}

// Adjacent "delta" events joined into one, and likewise "thinking": how many pieces a text came in
// depends on how the response was cut, the text itself must not.
inline std::vector<ChatEvent> joined_texts(const std::vector<ChatEvent>& events) {
  std::vector<ChatEvent> out;
  for (const ChatEvent& event : events) {
    bool text = event.type == ChatEvent::Type::delta || event.type == ChatEvent::Type::thinking;
    if (text && !out.empty() && out.back().type == event.type) {
      out.back().text += event.text;
    } else {
      out.push_back(event);
    }
  }
  return out;
}

// Whether "delta", "thinking" and the provider's own "error" messages may carry an empty text (one
// protocol passes texts on as received, an empty error message included).
enum class TextEvents { not_empty, may_be_empty };

// What every event of every adapter satisfies, whatever the response.
inline void check_event_shapes(const std::vector<ChatEvent>& events, TextEvents texts = TextEvents::not_empty) {
  for (const ChatEvent& event : events) {
    switch (event.type) {
      case ChatEvent::Type::delta:
      case ChatEvent::Type::thinking:
        FUZZ_CHECK(texts == TextEvents::may_be_empty || !event.text.empty(), "an empty text event");
        break;
      case ChatEvent::Type::tool_call:
        FUZZ_CHECK(!event.name.empty() && !event.id.empty(), "a tool call without a name or an id");
        break;
      case ChatEvent::Type::usage:
        FUZZ_CHECK(event.input_tokens != 0 || event.output_tokens != 0, "a usage event of nothing");
        break;
      case ChatEvent::Type::done:
        break;
      case ChatEvent::Type::error:
        FUZZ_CHECK(texts == TextEvents::may_be_empty || !event.text.empty(), "an error without a message");
        break;
    }
  }
}

// What the page receives is valid UTF-8: texts decoded from JSON, or replaced.
inline void check_valid_texts(const std::vector<ChatEvent>& events) {
  for (const ChatEvent& event : events) {
    FUZZ_CHECK(is_valid_utf8(event.text) && is_valid_utf8(event.id) && is_valid_utf8(event.name) &&
               is_valid_utf8(event.arguments), "an event text that is not UTF-8");
  }
}

}  // namespace halvern::fuzz
