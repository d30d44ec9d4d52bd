// Ends stdio subprocesses off the thread that dropped their session: waits
// for the child to leave after its stdin closed, then SIGTERM to its process
// group, then SIGKILL, and reaps it. One process-wide thread, registered for
// process shutdown (which escalates at once). Internal to tarnel_mcp.
#pragma once

#include <sys/types.h>

namespace tarnel::mcp::detail {

// Registers a running child (the leader of its own process group), so that
// process shutdown ends it even while its session is still alive.
void track_child(pid_t pid) noexcept;

// Takes over a tracked child whose stdin has been closed. Never blocks. A
// child that shutdown already took over is left alone.
void reap_child(pid_t pid) noexcept;

}  // namespace tarnel::mcp::detail
