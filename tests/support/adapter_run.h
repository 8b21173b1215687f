#pragma once

// Running a provider adapter in a test and collecting what it queued.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "providers/chat.h"
#include "support/fake_http_server.h"

namespace halvern::testing {

struct AdapterRun {
  Status outcome;
  std::vector<ChatEvent> events;  // everything queued, in order, also after a final event
};

// Calls `adapter` with a sending end of a fresh queue and collects the queue once it returns.
AdapterRun run_adapter(const std::function<Status(const EventSender&)>& adapter);

// The payloads as "data:" events, cut into pieces of `piece` bytes and sent chunked.
ScriptedResponse stream_of(const std::vector<std::string>& payloads, size_t piece);

// True when `id` is `prefix` followed by a version-4 UUID in lower-case hyphenated form.
bool is_generated_id(std::string_view id, std::string_view prefix);

// Expects `actual` to equal `expected` event by event; an expected tool-call id written as
// "PREFIX*" stands for PREFIX followed by a fresh UUID. `label` names the case in failures.
void expect_events(const std::vector<ChatEvent>& actual, const std::vector<ChatEvent>& expected,
                   const std::string& label);

}  // namespace halvern::testing
