// Starting a stdio server: the argument vector checked, the child spawned
// without a shell in its own process group. Internal to tarnel_mcp.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnel::mcp::detail {

// Both ends of a pipe, closed unless released.
struct Pipes {
  int fds[2] = {-1, -1};
  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes();
  int release(int i) { return std::exchange(fds[i], -1); }
};

// Throws std::invalid_argument for an empty argv or a NUL byte in an argument.
void check_argv(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) in its own process group, with the
// read end of `to_child` as its stdin and the write end of `from_child` as
// its stdout; stderr and the environment are inherited, no other descriptor
// is. Creates both pipes close-on-exec.
// Returns the pid; throws MCPError when the child cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, Pipes& to_child, Pipes& from_child);

}  // namespace tarnel::mcp::detail
