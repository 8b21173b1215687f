/*
 * Keeps every emitted event in a vector guarded by one mutex, and wakes waiters through a
 * condition variable after each append. Readers get copies. wait_until tests its predicate on the
 * live vector under that lock, at each wake-up.
 */
#include "support/recording_sink.h"

namespace halvern::testing {

void RecordingSink::emit(std::string_view event, const ordered_json& payload) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::string(event), payload});
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  m_changed.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<std::string> RecordingSink::payload_texts() const {
  std::vector<std::string> texts;
  // Works on a copy from events(), so the dumping runs without holding the lock.
  for (const auto& event : events()) texts.push_back(dump_compact(event.payload));
  return texts;
}

size_t RecordingSink::size() const {
  std::lock_guard lock(m_mutex);
  return m_events.size();
}

bool RecordingSink::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before the first wait, and again after each wake-up, spurious ones
  // included. It runs with m_mutex held, so it must not call events() or size(), which would lock
  // the same non-recursive mutex again.
  return m_changed.wait_for(lock, limit, [&] { return done(m_events); });
}

bool RecordingSink::wait_for_type(const std::string& type, std::chrono::milliseconds limit) const {
  return wait_until(
      [&](const std::vector<Event>& events) {
        for (const auto& event : events) {
          // contains() is checked first because operator[] on a const json with a missing key is
          // undefined.
          if (event.payload.contains("type") && event.payload["type"] == type) return true;
        }
        return false;
      },
      limit);
}

}  // namespace halvern::testing
