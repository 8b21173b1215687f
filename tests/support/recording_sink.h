#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_sink.h"

namespace halvern::testing {

// An EventSink that keeps every event, for tests of commands that emit from worker threads.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    ordered_json payload;
  };

  void emit(std::string_view event, const ordered_json& payload) override;

  std::vector<Event> events() const;
  // The payloads as compact JSON lines, in order.
  std::vector<std::string> payload_texts() const;
  size_t size() const;
  // Waits until `done` holds for the events so far; false if `limit` passed first.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until an event's payload has this "type" member.
  bool wait_for_type(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Event> m_events;
};

}  // namespace halvern::testing
