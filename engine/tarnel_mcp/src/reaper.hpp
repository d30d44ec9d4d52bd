// Ends stdio subprocesses off the thread that dropped their session: waits
// for the child to leave after its stdin closed, then SIGTERM to its process
// group, then SIGKILL, and reaps it. One process-wide thread, registered for
// process shutdown (which escalates at once). Internal to tarnel_mcp.
#pragma once

#include <sys/types.h>

namespace tarnel::mcp::detail {

// Takes over `pid` (the leader of its own process group) whose stdin has
// been closed. Never blocks.
void reap_child(pid_t pid) noexcept;

}  // namespace tarnel::mcp::detail
