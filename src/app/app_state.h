#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/task_group.h"
#include "local/local_server.h"

namespace halvern {

// Stream ids whose stream the page has stopped. The lock is held for one set operation only.
class CancelledStreams {
 public:
  void insert(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_ids.insert(id);
  }
  void erase(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_ids.erase(id);
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return m_ids.contains(id);
  }

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_ids;
};

// The one shared back-end state, created before the window and alive until the process ends.
// Destroying it stops every task it started (after their stop tokens fire) and joins them.
struct AppState {
  CancelledStreams cancelled_streams;
  LocalServerSlot local_server;
  // Set while a weights download runs: a second one would write the same temporary file.
  std::atomic<bool> download_running{false};
  // Declared last so tasks are joined before the fields they use are destroyed.
  TaskGroup tasks;
};

}  // namespace halvern
