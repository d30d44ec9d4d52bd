// Files of the native archive, opened so that nothing else can slip in:
// no-follow opens, private (owner-only) files and directories, atomic writes
// and file-system errors mapped to what the caller can do about them.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "osk/model.hpp"

namespace osk::archive_detail {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Errors of the file system, by what the caller can do about them.
Error io_error(int err, const std::string& what);

bool valid_path_argument(const std::string& path);
// Where `path` lives or would live once its missing directories are created:
// the real path of its deepest existing ancestor, then the missing rest.
std::optional<std::string> prospective_path(const std::string& path);
// Whether `path` is `directory` or lies below it (both as prospective_path gives them).
bool contains(const std::string& directory, const std::string& path);
// Creates the missing directories of `path` (all of it when `last` is true,
// else its parent) owner-only. Existing ones are left as they are. 0 or errno.
int make_directories(const std::string& path, bool last);
std::string parent_of(const std::string& path);

// Owned by this user and closed to everybody else.
std::optional<Error> check_private(const struct stat& st, const char* what);

// Exactly `size` bytes of `fd`; Truncated when the file changed meanwhile.
std::optional<Error> read_all(int fd, std::size_t size, std::string& out);
// 0 or an errno value.
int write_all(int fd, std::string_view bytes);
// Writes `name` in `dir` all at once: a private temporary file, flushed, then
// renamed over the name, or linked to it when it must not exist yet (EEXIST).
// 0 or an errno value.
int write_atomically(int dir, const std::string& name, std::string_view bytes, bool exclusive);

}  // namespace osk::archive_detail
