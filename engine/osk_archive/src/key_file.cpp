/*
 * Reads and creates the archive's independent key file: one fixed line of a text prefix, 64 hex
 * digits and a newline, parsed into a 32-byte Secret. obtain_key opens without following links,
 * checks that the file is regular, private and exactly the expected size, then parses it. When
 * asked to create, an absent file is made once with create_key and the open is retried, so a file
 * another process created first is read instead.
 */
#include "key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "record_codec.hpp"
#include "safe_files.hpp"
#include "tarnel/support/digest.hpp"

namespace osk::archive_detail {

using tarnel::support::from_hex;
using tarnel::support::random_bytes;
using tarnel::support::to_hex;

namespace {

constexpr std::string_view kKeyPrefix = "tarnel-native-archive-key v1 ";
// 29 prefix characters, 64 hex digits and the newline: 94 bytes.
constexpr std::size_t kKeyFileSize = kKeyPrefix.size() + 2 * kKeyBytes + 1;

std::optional<Error> parse_key(std::string_view text, Secret& key) {
  auto malformed = archive_error(ErrorKind::InvalidConfig, "native archive key file is malformed");
  if (text.size() != kKeyFileSize || text.substr(0, kKeyPrefix.size()) != kKeyPrefix || text.back() != '\n')
    return malformed;
  key = Secret(kKeyBytes);
  // On a bad hex digit the partly filled key is wiped so no fragment of it survives.
  if (!from_hex(text.substr(kKeyPrefix.size(), 2 * kKeyBytes), kKeyBytes, key.bytes)) {
    key.wipe();
    return malformed;
  }
  return std::nullopt;
}

// Creates the key file; 0 or an errno value (EEXIST when somebody was first).
int create_key(const std::string& path) {
  if (int err = make_directories(path, false)) return err;
  Secret key;
  if (!random_bytes(key.bytes, kKeyBytes)) return EIO;
  Secret text;
  text.bytes = std::string(kKeyPrefix) + to_hex(key.bytes) + "\n";
  // O_EXCL makes a second creator fail with EEXIST instead of overwriting, and fchmod then sets
  // exactly 0600 whatever the umask removed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int err = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (!err) err = write_all(fd.get(), text.bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  // A file left incomplete is removed so that a later read does not find a truncated key.
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  // Syncing the parent persists the new directory entry; a failure here is ignored.
  Fd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) ::fsync(parent.get());
  return 0;
}

}  // namespace

std::optional<Error> obtain_key(const std::string& path, bool create, Secret& key) {
  for (int attempt = 0;; ++attempt) {
    // O_NONBLOCK keeps a FIFO or device from blocking the open; the S_ISREG check below then
    // refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
      int err = errno;
      if (err == ELOOP) return archive_error(ErrorKind::Permission, "native archive key file is a symbolic link");
      // Only the first pass creates; EEXIST falls through to the retry like success, and an ENOENT
      // on the second pass ends as NotFound.
      if (err == ENOENT && create && attempt == 0) {
        // Another process may create it first; then its key is read.
        if (int created = create_key(path); created && created != EEXIST)
          return io_error(created, "creating the native archive key file");
        continue;
      }
      if (err == ENOENT) return archive_error(ErrorKind::NotFound, "native archive key file does not exist");
      return io_error(err, "opening the native archive key file");
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return io_error(errno, "reading the native archive key file");
    if (!S_ISREG(st.st_mode)) return archive_error(ErrorKind::Permission, "native archive key file is not a regular file");
    if (auto e = check_private(st, "native archive key file")) return e;
    // Checking the size first rejects oversized or truncated files without reading them.
    if (static_cast<std::uint64_t>(st.st_size) != kKeyFileSize)
      return archive_error(ErrorKind::InvalidConfig, "native archive key file is malformed");
    Secret text;
    if (auto e = read_all(fd.get(), kKeyFileSize, text.bytes)) return e;
    return parse_key(text.bytes, key);
  }
}

// ---- Manifest.

}  // namespace osk::archive_detail
