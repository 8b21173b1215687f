/*
 * Helpers for testing provider adapters. run_adapter gives the adapter the sending end of a fresh
 * event queue and drains whatever it queued once it returns. expect_events compares events through
 * their compact payloads, letting an expected tool-call id ending in "*" stand for that prefix
 * plus a generated UUID.
 */
#include "support/adapter_run.h"

#include <regex>

#include <gtest/gtest.h>

namespace halvern::testing {

AdapterRun run_adapter(const std::function<Status(const EventSender&)>& adapter) {
  auto queue = std::make_shared<EventQueue>();
  // The adapter runs to completion here, so a zero-wait drain afterwards collects every event it
  // queued.
  AdapterRun run{adapter(EventSender(queue)), {}};
  while (auto event = queue->pop_for(std::chrono::milliseconds(0))) run.events.push_back(std::move(*event));
  return run;
}

ScriptedResponse stream_of(const std::vector<std::string>& payloads, size_t piece) {
  std::string text;
  for (const auto& payload : payloads) text += sse_data(payload);
  return ScriptedResponse::sse(split_every(text, piece));
}

bool is_generated_id(std::string_view id, std::string_view prefix) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  if (!id.starts_with(prefix)) return false;
  std::string rest(id.substr(prefix.size()));
  return std::regex_match(rest, uuid);
}

namespace {

std::string describe(const ChatEvent& event) {
  return dump_compact(chat_event_payload("", event));
}

}  // namespace

void expect_events(const std::vector<ChatEvent>& actual, const std::vector<ChatEvent>& expected,
                   const std::string& label) {
  std::vector<std::string> got, want;
  for (size_t i = 0; i < actual.size(); ++i) {
    ChatEvent event = actual[i];
    // Only a matching tool-call id is replaced by the expected pattern; any other id is left as it
    // is and shows in the failure.
    if (i < expected.size() && expected[i].type == ChatEvent::Type::tool_call && expected[i].id.ends_with('*') &&
        event.type == ChatEvent::Type::tool_call) {
      std::string prefix = expected[i].id.substr(0, expected[i].id.size() - 1);
      if (is_generated_id(event.id, prefix)) event.id = expected[i].id;
    }
    got.push_back(describe(event));
  }
  for (const auto& event : expected) want.push_back(describe(event));
  EXPECT_EQ(got, want) << label;
}

}  // namespace halvern::testing
