// Ends stdio subprocesses off the thread that dropped their session: waits
// for the child to leave after its stdin closed, then SIGTERM to its process
// group, then SIGKILL, and reaps it. Whatever the child leaves running in its
// group when it exits (helpers it started) is killed before it is reaped. One process-wide thread, registered for
// process shutdown (which escalates at once). Internal to tarnel_mcp.
#pragma once

#include <sys/types.h>

#include <functional>

namespace tarnel::mcp::detail {

// Registers a running child (the leader of its own process group), so that
// process shutdown ends it even while its session is still alive.
void track_child(pid_t pid) noexcept;

// Takes over a tracked child whose stdin has been closed. Never blocks. A
// child that shutdown already took over is left alone. `on_reaped` (may be
// empty) runs on the reaper thread once the group is gone; it must not block.
void reap_child(pid_t pid, std::function<void()> on_reaped) noexcept;

}  // namespace tarnel::mcp::detail
