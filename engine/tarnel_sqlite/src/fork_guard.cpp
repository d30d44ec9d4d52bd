#include "fork_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnel::sqlite {
namespace {

// SQLite's lock bytes on Unix (os_unix.c), fixed by the file format: the
// database's SHARED range after its PENDING byte, and the dead-man-switch
// byte after the eight write-ahead-log locks of the "-shm" file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kShmDms = 120 + 8;
constexpr std::string_view kShmSuffix = "-shm";

struct Guarded {
  std::mutex mu;  // held by the forking thread, never across the fork
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> files;  // path -> the file guarded under it
};

Guarded& guarded() {
  static auto* g = new Guarded();  // leaked: the fork handlers may run during exit
  return *g;
}

// The databases this process has open in WAL mode: the targets of its
// descriptors named "<database>-shm" (an unlinked one reads "... (deleted)").
std::vector<std::string> open_wal_databases() {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  char target[PATH_MAX];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) continue;
    const std::string_view path(target, static_cast<std::size_t>(n));
    if (path.size() > kShmSuffix.size() && path.ends_with(kShmSuffix))
      found.emplace_back(path.substr(0, path.size() - kShmSuffix.size()));
  }
  ::closedir(dir);
  return found;
}

// A read lock on [start, start + len) of `path`, owned by a descriptor opened
// for it and never closed (even when the lock is refused). It is granted
// unless a process holds the range exclusively, which SQLite's own read
// locks of a connection open here (or an ancestor's guard) rule out.
bool hold_read_lock(const std::string& path, off_t start, off_t len, struct stat* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (opened && ::fstat(fd, opened) != 0) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void guard(const std::string& path, Guarded& g) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return;
  const auto found = g.files.find(path);
  if (found != g.files.end() && found->second == std::pair(now.st_dev, now.st_ino)) return;
  // A file left unguarded is tried again at the next fork.
  struct stat opened {};
  if (!hold_read_lock(path, kSharedFirst, kSharedSize, &opened)) return;
  if (!hold_read_lock(path + std::string(kShmSuffix), kShmDms, 1, nullptr)) return;
  g.files[path] = {opened.st_dev, opened.st_ino};
}

// A fork handler must not throw: a file that cannot be guarded for want of
// memory is left as it is.
void before_fork() {
  auto& g = guarded();
  std::lock_guard lock(g.mu);
  try {
    for (const auto& path : open_wal_databases()) guard(path, g);
  } catch (const std::exception&) {
  }
}

// Forking from two threads at once could leave the lock held in a child.
void after_fork_in_child() { new (&guarded().mu) std::mutex(); }

}  // namespace

int watch_forks() noexcept { return ::pthread_atfork(before_fork, nullptr, after_fork_in_child); }

}  // namespace tarnel::sqlite
