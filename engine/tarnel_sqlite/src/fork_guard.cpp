#include "fork_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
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
constexpr std::string_view kDeleted = " (deleted)";

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A file a store opened; its guard's descriptors once it was guarded.
struct StoreFile {
  FileId db;
  FileId shm;
  int db_fd = -1;
  int shm_fd = -1;
  bool guards(int fd) const { return fd >= 0 && (fd == db_fd || fd == shm_fd); }
  bool is(const FileId& id) const { return id == db || (shm_fd >= 0 && id == shm); }
};

struct Guarded {
  std::mutex mu;  // held by the forking thread, never across the fork
  std::vector<StoreFile> files;
};

Guarded& guarded() {
  static auto* g = new Guarded();  // leaked: the fork handlers may run during exit
  return *g;
}

// One descriptor of the process: its number, file and link target (an
// unlinked file's reads "... (deleted)").
struct OpenFile {
  int fd;
  FileId id;
  std::string target;
};

std::vector<OpenFile> open_files() {
  std::vector<OpenFile> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  char target[PATH_MAX];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    struct stat st {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target || ::stat(link.c_str(), &st) != 0) continue;
    found.push_back({std::atoi(entry->d_name), {st.st_dev, st.st_ino}, std::string(target, static_cast<std::size_t>(n))});
  }
  ::closedir(dir);
  return found;
}

// A descriptor of the process other than the guard's on the file or its index.
const OpenFile* held_elsewhere(const StoreFile& file, const std::vector<OpenFile>& open) {
  for (const auto& o : open)
    if (!file.guards(o.fd) && file.is(o.id)) return &o;
  return nullptr;
}

// Closes the guards of files the process no longer has open. A guard's
// descriptors are the only ones on its file then, so no lock of SQLite's is
// dropped with them.
void let_go_unused(Guarded& g, const std::vector<OpenFile>& open) {
  std::erase_if(g.files, [&open](const StoreFile& file) {
    if (held_elsewhere(file, open)) return false;
    for (int fd : {file.db_fd, file.shm_fd})
      if (fd >= 0) ::close(fd);
    return true;
  });
}

// A read lock on [start, start + len) of the file `fd` opened; granted unless
// a process holds the range exclusively, which SQLite's own read locks of a
// connection open here (or an ancestor's guard) rule out. A refused lock is
// asked for again at the next fork.
void hold_read_lock(int fd, off_t start, off_t len) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

int open_again(const OpenFile& o) {
  return ::open(("/proc/self/fd/" + std::to_string(o.fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Guards `file` if a connection has it open in WAL mode (its index is open
// beside it) under a name that still exists.
void guard(StoreFile& file, const std::vector<OpenFile>& open) {
  const OpenFile* db = nullptr;
  for (const auto& o : open)
    if (!file.guards(o.fd) && o.id == file.db && !o.target.ends_with(kDeleted)) db = &o;
  if (!db) return;
  const std::string shm_name = db->target + std::string(kShmSuffix);
  const auto shm = std::find_if(open.begin(), open.end(),
                                [&](const OpenFile& o) { return !file.guards(o.fd) && o.target == shm_name; });
  if (shm == open.end()) return;
  if (file.db_fd < 0) file.db_fd = open_again(*db);
  if (file.shm_fd < 0 && file.db_fd >= 0) {
    file.shm_fd = open_again(*shm);
    file.shm = shm->id;
  }
  if (file.db_fd >= 0) hold_read_lock(file.db_fd, kSharedFirst, kSharedSize);
  if (file.shm_fd >= 0) hold_read_lock(file.shm_fd, kShmDms, 1);
}

// SQLite opens and closes files and their indexes under this lock, so the
// descriptors seen while it is held stay the process's until it is let go.
struct SqliteFilesLock {
  sqlite3_mutex* mu = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
  SqliteFilesLock() { sqlite3_mutex_enter(mu); }
  ~SqliteFilesLock() { sqlite3_mutex_leave(mu); }
  SqliteFilesLock(const SqliteFilesLock&) = delete;
  SqliteFilesLock& operator=(const SqliteFilesLock&) = delete;
};

// Fork handlers and destructors must not throw: a file that cannot be
// guarded or let go for want of memory is left as it is until the next try.
void before_fork() {
  auto& g = guarded();
  std::lock_guard lock(g.mu);
  if (g.files.empty()) return;
  try {
    SqliteFilesLock files;
    const auto open = open_files();
    let_go_unused(g, open);
    for (auto& file : g.files) guard(file, open);
  } catch (const std::exception&) {
  }
}

// Forking from two threads at once could leave the lock held in a child.
void after_fork_in_child() { new (&guarded().mu) std::mutex(); }

}  // namespace

int watch_forks() noexcept { return ::pthread_atfork(before_fork, nullptr, after_fork_in_child); }

void remember_store_file(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const FileId id{st.st_dev, st.st_ino};
  auto& g = guarded();
  std::lock_guard lock(g.mu);
  try {
    if (std::none_of(g.files.begin(), g.files.end(), [&](const StoreFile& f) { return f.db == id; }))
      g.files.push_back({id});
  } catch (const std::exception&) {
  }
}

void let_go_unused_files() noexcept {
  auto& g = guarded();
  std::lock_guard lock(g.mu);
  if (g.files.empty()) return;
  try {
    SqliteFilesLock files;
    let_go_unused(g, open_files());
  } catch (const std::exception&) {
  }
}

}  // namespace tarnel::sqlite
