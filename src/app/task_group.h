#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace halvern {

// The worker threads of the asynchronous commands and of the tasks they start.
// `spawn` may be called from any thread, including from a task of the group.
// `wait_idle` blocks until no task runs. The destructor asks every task to stop
// (through its stop_token) and joins them: no task outlives its group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void(std::stop_token)> task);
  void wait_idle();
  void request_stop_all();

 private:
  void reap_finished_locked(std::unique_lock<std::mutex>&);

  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::list<std::jthread> m_threads;
  std::list<std::list<std::jthread>::iterator> m_finished;
  size_t m_running = 0;
  bool m_stopping = false;
};

}  // namespace halvern
