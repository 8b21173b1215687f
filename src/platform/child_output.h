#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "platform/process.h"

namespace halvern {

// What one output stream of a child printed: its first bytes, up to the caller's limit, and
// whether more was read and dropped.
struct CapturedStream {
  std::string bytes;
  bool cut = false;
};

enum class WaitEnd { exited, timed_out, stopped };

struct ChildRun {
  WaitEnd end = WaitEnd::exited;
  std::optional<ExitStatus> status;  // set when `end` is `exited`
  CapturedStream out, err;
};

// How long pipes that outlive the child (held open by processes it started that left its group)
// are still read after the child itself has exited.
inline constexpr std::chrono::milliseconds kOrphanPipeGrace{200};

// Reads both output pipes of `child` together, so that a child filling one pipe while the other
// is idle never stalls, until the child has exited and both pipes are at their end. At most
// `keep_bytes` of each stream are kept; the rest is read and dropped, so a flood of output costs
// no memory.
// - When `deadline` passes before the child exits, the child (with its group, if it has its own)
//   is killed and reaped, and the result is `timed_out` with nothing captured.
// - When `stop` is requested, likewise, with `stopped`.
// - When the child exits and has its own group, whatever is left in that group (helpers it started
//   in the background, double-forked or not) is killed before the child is reaped: nothing it
//   started outlives the call unless it left the group (setsid, or setpgid as a shell with job
//   control does).
// - Once the child has exited, pipes still held open by such escapees are read for at most
//   kOrphanPipeGrace more and then left: the call never waits on a grandchild.
// Fails with the system's error text when polling or reading fails; the child is then left to its
// handle, which kills and reaps it. Blocks the calling thread; never call it on the GTK thread.
Result<ChildRun> collect_child_output(ChildProcess& child, std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop, size_t keep_bytes);

}  // namespace halvern
