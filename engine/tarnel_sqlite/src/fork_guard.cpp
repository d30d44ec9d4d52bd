#include "fork_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace tarnel::sqlite {
namespace {

// SQLite's lock bytes on Unix (os_unix.c), fixed by the file format: the
// database's SHARED range after its PENDING byte, and the dead-man-switch
// byte after the eight write-ahead-log locks of the "-shm" file.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kShmDms = 120 + 8;

struct Files {
  std::mutex mu;
  std::unordered_map<std::string, int> open;  // path -> connections open in this process
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> guarded;  // path -> the file guarded under it
};

Files& files() {
  static auto* f = new Files();  // leaked: fork handlers and late destructors use it
  return *f;
}

// A read lock on [start, start + len) of `path`, owned by a descriptor opened
// for it and never closed. False when the file cannot be opened.
bool hold_read_lock(const std::string& path, off_t start, off_t len, struct stat* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (opened && ::fstat(fd, opened) != 0) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  // Cannot conflict: this process's open connection holds SQLite's own
  // read locks on both ranges, so nobody holds them exclusively.
  (void)::fcntl(fd, F_OFD_SETLK, &lock);
  return true;
}

void guard(const std::string& path, Files& f) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return;
  const auto found = f.guarded.find(path);
  if (found != f.guarded.end() && found->second == std::pair(now.st_dev, now.st_ino)) return;
  struct stat opened {};
  if (!hold_read_lock(path, kSharedFirst, kSharedSize, &opened)) return;
  hold_read_lock(path + "-shm", kShmDms, 1, nullptr);
  f.guarded[path] = {opened.st_dev, opened.st_ino};
}

// The lock is not held across the fork, so that it never orders against the
// other fork handlers; the child starts with a fresh one (forking while
// another thread opens or closes a store is unsupported anyway).
void before_fork() {
  auto& f = files();
  std::lock_guard lock(f.mu);
  for (const auto& [path, count] : f.open) guard(path, f);
}
void after_fork_in_child() { new (&files().mu) std::mutex(); }

}  // namespace

ForkGuardedFile::ForkGuardedFile(std::string path) : path_(std::move(path)) {
  static const int watched = ::pthread_atfork(before_fork, nullptr, after_fork_in_child);
  (void)watched;
  if (path_.empty()) return;
  auto& f = files();
  std::lock_guard lock(f.mu);
  ++f.open[path_];
}

ForkGuardedFile::~ForkGuardedFile() {
  if (path_.empty()) return;
  auto& f = files();
  std::lock_guard lock(f.mu);
  if (--f.open[path_] == 0) f.open.erase(path_);
}

}  // namespace tarnel::sqlite
