/*
 * File-system helpers for the native archive. They map errno values to error kinds and work out
 * where a path would resolve before its directories exist. They also create owner-only
 * directories, check the owner and mode of stat results, read whole files, and write files
 * atomically through directory descriptors. Fd closes its descriptor on every return path.
 * write_atomically writes a randomly named temporary file next to the target, syncs it, then
 * renames or hard-links it into place and syncs the directory.
 */
#include "safe_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "record_codec.hpp"
#include "tarnel/support/digest.hpp"

namespace osk::archive_detail {

using tarnel::support::random_bytes;
using tarnel::support::to_hex;

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"}. The pieces "." and ".." are
// kept.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The message includes the strerror text. ELOOP, which an O_NOFOLLOW open returns for a symbolic
// link, counts as Permission. Unlisted errors become InvalidConfig.
Error io_error(int err, const std::string& what) {
  std::string text = what + ": " + std::strerror(err);
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return archive_error(ErrorKind::Permission, std::move(text));
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EFBIG:
      return archive_error(ErrorKind::ResourceLimit, std::move(text));
    case ENOENT:
      return archive_error(ErrorKind::NotFound, std::move(text));
    default:
      return archive_error(ErrorKind::InvalidConfig, std::move(text));
  }
}

bool valid_path_argument(const std::string& path) {
  // Stays below PATH_MAX to leave room for the terminator. An embedded NUL would cut the path
  // short when it is passed as a C string.
  return !path.empty() && path.size() < PATH_MAX && path.find('\0') == std::string::npos;
}

// path must be non-empty. Relative paths are first made absolute from the working directory.
std::optional<std::string> prospective_path(const std::string& path) {
  std::string absolute = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    absolute = std::string(cwd) + "/" + path;
  }
  auto parts = components(absolute);
  // Tries prefixes from longest to shortest; k == 0 stands for "/". For /a/b/c, where only /a
  // exists and links to /x: the prefixes for k = 3 and k = 2 fail with ENOENT, then /a resolves,
  // giving /x/b/c.
  for (std::size_t k = parts.size() + 1; k-- > 0;) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) prefix += "/" + parts[i];
    if (prefix.empty()) prefix = "/";
    char resolved[PATH_MAX];
    if (!::realpath(prefix.c_str(), resolved)) {
      // Only a missing entry moves on to a shorter prefix; any other realpath failure gives
      // nullopt.
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    std::string out = resolved;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        auto slash = out.rfind('/');
        // Removes the last component but never goes above the root: "/x" followed by ".." becomes
        // "/".
        out.erase(slash == 0 ? 1 : slash);
        continue;
      }
      if (out.back() != '/') out += '/';
      out += parts[i];
    }
    return out;
  }
  return std::nullopt;
}

bool contains(const std::string& directory, const std::string& path) {
  if (path == directory) return true;
  // The trailing slash keeps "/a/bc" from counting as inside "/a". The comparison is purely
  // textual, so both paths must already be normalized.
  std::string prefix = directory.back() == '/' ? directory : directory + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

int make_directories(const std::string& path, bool last) {
  auto parts = components(path);
  if (!last && !parts.empty()) parts.pop_back();
  // A relative path is built up from "." so that each mkdir resolves against the working
  // directory.
  std::string prefix = path[0] == '/' ? "" : ".";
  for (const auto& part : parts) {
    prefix += "/" + part;
    // Stops at the first failure other than EEXIST and returns that errno.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// "name" gives ".", "/name" gives "/", and "a/b" gives "a".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<Error> check_private(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) return archive_error(ErrorKind::Permission, std::string(what) + " is owned by another user");
  // Any group or other permission bit fails.
  if (st.st_mode & 077)
    return archive_error(ErrorKind::Permission, std::string(what) + " is accessible by group or others");
  return std::nullopt;
}

std::optional<Error> read_all(int fd, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    // An interrupted read is retried. A read of 0 bytes means end of file, which the size check
    // below treats as a file that was shortened.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno, "reading native archive file");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) return archive_error(ErrorKind::Truncated, "native archive file changed while read");
  return std::nullopt;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Retries after partial writes by advancing past the bytes that were accepted.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_atomically(int dir, const std::string& name, std::string_view bytes, bool exclusive) {
  std::string suffix;
  // A failed random draw is reported as EIO. The 8 random bytes, in hex, make the temporary name
  // hard to predict, and O_EXCL refuses a name that already exists.
  if (!random_bytes(suffix, 8)) return EIO;
  std::string temp = "." + name + ".tmp-" + to_hex(suffix);
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int err = write_all(fd.get(), bytes);
  // The data is synced before the name is published.
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  if (!err) {
    if (exclusive) {
      // linkat fails with EEXIST when name already exists, so an exclusive write never replaces a
      // file. The temporary name is removed whether or not the link succeeds.
      if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
    } else if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      err = errno;
    }
  }
  if (err) {
    ::unlinkat(dir, temp.c_str(), 0);
    return err;
  }
  // Syncing the directory makes the new name entry durable.
  return ::fsync(dir) == 0 ? 0 : errno;
}

}  // namespace osk::archive_detail
