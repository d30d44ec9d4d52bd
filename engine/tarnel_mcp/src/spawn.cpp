/*
 * Checks and launches the subprocess of a stdio server. check_argv rejects what cannot become a C
 * argument vector. spawn_child creates both pipes close-on-exec, maps the child's ends onto its
 * stdin and stdout, closes every other descriptor from 3 up, and starts the program from PATH in a
 * new process group. Each Pipes owns its descriptors: the caller releases the ends it keeps, and
 * the destructor closes the rest, including the child's ends left in this process.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tarnel/mcp/records.hpp"

extern char** environ;

namespace tarnel::mcp::detail {

Pipes::~Pipes() {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

void check_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("MCP stdio command must not be empty");
  // A NUL would silently cut the argument short once it is passed through c_str().
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (argv[i].find('\0') != std::string::npos)
      throw std::invalid_argument("MCP stdio argument " + std::to_string(i) + " contains a NUL byte");
}

pid_t spawn_child(const std::vector<std::string>& argv, Pipes& to_child, Pipes& from_child) {
  if (::pipe2(to_child.fds, O_CLOEXEC) != 0 || ::pipe2(from_child.fds, O_CLOEXEC) != 0)
    throw MCPError(std::string("MCP stdio: cannot create pipes: ") + std::strerror(errno));
  std::vector<char*> args;
  // These point into argv's strings, so argv must outlive the spawn; the trailing nullptr ends the
  // vector.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 copies lack close-on-exec, so only these two pipe ends survive exec.
  posix_spawn_file_actions_adddup2(&actions, to_child.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child.fds[1], 1);
  // Only the standard streams reach the server: whatever else the process
  // holds (connections, database files, other servers' pipes) is closed in
  // the child, close-on-exec or not.
  const int closing = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with nothing blocked and SIGPIPE at its default action, whatever this process
  // set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own pid its process group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  // A failure to queue the close action is reported like a failed spawn, and no child is started.
  const int rc = closing != 0 ? closing : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw MCPError("MCP stdio: cannot start '" + argv[0] + "': " + std::strerror(rc));
  return pid;
}

}  // namespace tarnel::mcp::detail
