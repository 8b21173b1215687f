/*
 * Waits for a child process while reading its stdout and stderr pipes in one poll loop, keeping a
 * bounded prefix of each. Each pass first checks whether the child has exited, and if so kills,
 * reaps and starts the orphan-pipe grace period. It then checks stop and the deadline, polls the
 * open pipes together with a pidfd for the exit and an eventfd that the stop callback writes to,
 * and drains whichever pipe is readable. drain marks a stream closed at end of file, and abandon
 * serves both the deadline and stop.
 */
#include "platform/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "platform/data_dir.h"

namespace halvern {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the child exits; invalid where the kernel has none
// (the wait then falls back to checking the child every few milliseconds).
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// fd points at the child's own pipe so drain can close it there at end of file; `open` then turns
// false and the stream leaves the poll set.
struct StreamReader {
  UniqueFd* fd;
  CapturedStream captured;
  bool open;
};

// Reads what the pipe holds now. Returns the system's text on a read error.
Status drain(StreamReader& stream, size_t keep_bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(stream.fd->get(), buffer, sizeof buffer);
    if (n > 0) {
      // room is what is left of keep_bytes, kept from going below zero. With keep_bytes 100, 90
      // kept and a 64 KiB read, 10 bytes are taken and cut is set; reading goes on so the child
      // never blocks on a full pipe.
      size_t room = keep_bytes - std::min(keep_bytes, stream.captured.bytes.size());
      size_t take = std::min(room, static_cast<size_t>(n));
      stream.captured.bytes.append(buffer, take);
      if (take < static_cast<size_t>(n)) stream.captured.cut = true;
      continue;
    }
    if (n == 0) {
      stream.open = false;
      stream.fd->reset();
      return {};
    }
    if (errno == EINTR) continue;
    // EAGAIN means the non-blocking pipe is empty for now, the usual end of a drain.
    if (errno == EAGAIN) return {};
    return fail(system_error_text(errno));
  }
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  // Rounded up so poll never wakes a millisecond early and spins; capped at 60 s so the value fits
  // an int for a distant deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Only `end` is set: status stays empty and nothing captured is returned.
Result<ChildRun> abandon(ChildProcess& child, WaitEnd end) {
  child.kill();
  auto reaped = child.wait();
  if (!reaped) return fail(reaped.error());
  ChildRun run;
  run.end = end;
  return run;
}

}  // namespace

Result<ChildRun> collect_child_output(ChildProcess& child, Clock::time_point deadline, std::stop_token stop,
                                      size_t keep_bytes) {
  StreamReader streams[2] = {{&child.stdout_pipe(), {}, child.stdout_pipe().valid()},
                             {&child.stderr_pipe(), {}, child.stderr_pipe().valid()}};
  for (auto& stream : streams) {
    // Non-blocking so drain can read until the pipe is empty without stalling the loop.
    if (stream.open) ::fcntl(stream.fd->get(), F_SETFL, ::fcntl(stream.fd->get(), F_GETFL) | O_NONBLOCK);
  }
  UniqueFd exit_fd = open_pidfd(child.pid());

  // A stop request must wake the poll below at once.
  UniqueFd wake_fd;
  // Declared after wake_fd so it is destroyed first: the callback is unregistered before the
  // descriptor it writes to is closed.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    // The callback may run on another thread, or at once inside emplace when stop was already
    // requested; the write makes the eventfd readable and ends the poll. If eventfd fails, stop is
    // only seen when the poll next returns.
    wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd.valid()) {
      on_stop.emplace(stop, std::function<void()>([fd = wake_fd.get()] {
                        uint64_t one = 1;
                        ssize_t ignored = ::write(fd, &one, sizeof one);
                        (void)ignored;
                      }));
    }
  }

  // Set when the child is reaped; from then the loop waits only for the pipes, and no later than
  // this time.
  std::optional<Clock::time_point> leave_pipes_at;
  for (;;) {
    if (!child.reaped()) {
      auto ended = child.has_exited();
      if (!ended) return fail(ended.error());
      if (*ended) {
        // The group goes while its leader is still unreaped, so its id cannot name anyone else's.
        child.kill();
        auto status = child.try_wait();
        if (!status) return fail(status.error());
        leave_pipes_at = Clock::now() + kOrphanPipeGrace;
      }
    }
    bool pipes_open = streams[0].open || streams[1].open;
    if (child.reaped() && !pipes_open) break;
    if (stop.stop_requested()) return abandon(child, WaitEnd::stopped);

    auto now = Clock::now();
    // The deadline counts only while the child runs; after reaping, the grace time bounds the wait
    // instead.
    if (!child.reaped() && now >= deadline) return abandon(child, WaitEnd::timed_out);
    if (child.reaped() && now >= *leave_pipes_at) break;

    int timeout = milliseconds_until(child.reaped() ? *leave_pipes_at : deadline, now);
    pollfd fds[4];
    nfds_t count = 0;
    int stream_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open) continue;
      stream_index[i] = static_cast<int>(count);
      fds[count++] = {streams[i].fd->get(), POLLIN, 0};
    }
    if (!child.reaped()) {
      if (exit_fd.valid()) {
        fds[count++] = {exit_fd.get(), POLLIN, 0};
      } else {
        // Without a pidfd nothing signals the exit, so the poll wakes every 10 ms to check again.
        timeout = std::min(timeout, 10);
      }
    }
    if (wake_fd.valid()) fds[count++] = {wake_fd.get(), POLLIN, 0};

    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe that hung up also reports revents; drain then reads zero, closes the stream, and
      // the pipe is not polled again.
      if (stream_index[i] < 0 || fds[stream_index[i]].revents == 0) continue;
      auto drained = drain(streams[i], keep_bytes);
      if (!drained) return fail(drained.error());
    }
  }

  ChildRun run;
  run.end = WaitEnd::exited;
  auto status = child.wait();
  if (!status) return fail(status.error());
  run.status = *status;
  // Index 0 is stdout and 1 is stderr, as set up at the top.
  run.out = std::move(streams[0].captured);
  run.err = std::move(streams[1].captured);
  return run;
}

}  // namespace halvern
