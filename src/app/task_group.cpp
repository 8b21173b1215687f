/*
 * Runs each spawned task on its own jthread held in a list; a finished task queues its list
 * position and lowers the running count, and the next spawn or wait_idle joins and erases those
 * entries.
 */
#include "app/task_group.h"

namespace halvern {

TaskGroup::~TaskGroup() {
  std::list<std::jthread> threads;
  {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    for (auto& thread : m_threads) thread.request_stop();
    m_idle.wait(lock, [&] { return m_running == 0; });
    // Moved out so the joins run after the lock is released.
    threads.swap(m_threads);
    m_finished.clear();
  }
  // jthread joins on destruction.
}

void TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::unique_lock lock(m_mutex);
  reap_finished_locked(lock);
  ++m_running;
  m_threads.emplace_back();
  // The list slot exists before the thread starts, so `self` is valid inside the task; the task's
  // final lock waits until spawn releases the mutex.
  auto self = std::prev(m_threads.end());
  bool stop_now = m_stopping;
  *self = std::jthread([this, self, task = std::move(task)](std::stop_token stop) {
    task(stop);
    std::lock_guard done(m_mutex);
    m_finished.push_back(self);
    --m_running;
    m_idle.notify_all();
  });
  if (stop_now) self->request_stop();
}

void TaskGroup::reap_finished_locked(std::unique_lock<std::mutex>&) {
  // A finished thread may still be returning from its lambda; joining it here is brief.
  for (auto it : m_finished) {
    if (it->joinable()) it->join();
    m_threads.erase(it);
  }
  m_finished.clear();
}

void TaskGroup::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [&] { return m_running == 0; });
  reap_finished_locked(lock);
}

void TaskGroup::request_stop_all() {
  std::lock_guard lock(m_mutex);
  for (auto& thread : m_threads) thread.request_stop();
}

}  // namespace halvern
