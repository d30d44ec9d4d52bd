#include "osk/native_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "record_codec.hpp"
#include "tarnel/json.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/secret.hpp"

namespace osk {

using archive_detail::archive_error;

namespace {

using Json = tarnel::json;
using tarnel::support::from_hex;
using tarnel::support::random_bytes;
using tarnel::support::to_hex;

// ---- Limits.

struct LimitRule {
  std::uint64_t NativeArchiveLimits::*field;
  std::uint64_t fallback;
  std::uint64_t ceiling;
};

constexpr LimitRule kLimitRules[] = {
    {&NativeArchiveLimits::max_bytes, 33554432, 268435456},
    {&NativeArchiveLimits::max_messages, 100000, 1000000},
    {&NativeArchiveLimits::max_parts, 1000000, 10000000},
    // osk::json never nests deeper than 512.
    {&NativeArchiveLimits::max_json_depth, 64, 512},
    {&NativeArchiveLimits::max_records, 1000000, 100000000},
    {&NativeArchiveLimits::max_store_bytes, 1073741824, 1099511627776},
};

// ---- Fixed texts and sizes.

constexpr std::string_view kKeyPrefix = "tarnel-native-archive-key v1 ";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyFileSize = kKeyPrefix.size() + 2 * kKeyBytes + 1;
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kRecordMagic = "TNAR\x01";
constexpr std::size_t kRecordOverhead = kRecordMagic.size() + kIdBytes + kNonceBytes + kTagBytes;
constexpr std::string_view kReferencePrefix = "nar1:";
constexpr std::size_t kMaxBinding = 4096;
constexpr std::size_t kMaxOwnerScope = 1024;
constexpr std::size_t kMaxManifest = 65536;
constexpr std::uint64_t kManifestVersion = 1;
constexpr const char* kManifestName = "manifest.json";
constexpr const char* kRecordsName = "records";
constexpr std::string_view kRecordSuffix = ".nar";

// ---- Small helpers.

Error fail(ErrorKind kind, std::string message) { return archive_error(kind, std::move(message)); }

// Errors of the file system, by what the caller can do about them.
Error io_error(int err, const std::string& what) {
  std::string text = what + ": " + std::strerror(err);
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return fail(ErrorKind::Permission, std::move(text));
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EFBIG:
      return fail(ErrorKind::ResourceLimit, std::move(text));
    case ENOENT:
      return fail(ErrorKind::NotFound, std::move(text));
    default:
      return fail(ErrorKind::InvalidConfig, std::move(text));
  }
}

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
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Key material: wiped however the scope is left.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::size_t n) : bytes(n, '\0') {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes(std::move(o.bytes)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes = std::move(o.bytes);
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() noexcept { tarnel::support::wipe(bytes); }
  const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(bytes.data()); }
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

void append_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void append_field(std::string& out, std::string_view field) {
  append_u64(out, field.size());
  out.append(field);
}

// ---- Key derivation and sealing (libcrypto).

bool hkdf(std::string_view key, std::string_view salt, std::string_view info, Secret& out) {
  out = Secret(kKeyBytes);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  std::size_t len = out.bytes.size();
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == kKeyBytes;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string hmac_sha256(const Secret& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.bytes.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len))
    return {};
  return std::string(reinterpret_cast<char*>(mac), len);
}

// AES-256-GCM in either direction. Sealing returns ciphertext followed by the
// tag; opening takes that and returns the plaintext, or nullopt when it does
// not authenticate.
std::optional<std::string> gcm(bool sealing, const Secret& key, std::string_view nonce, std::string_view aad,
                               std::string_view input) {
  if (!sealing && input.size() < kTagBytes) return std::nullopt;
  if (input.size() > INT_MAX || aad.size() > INT_MAX) return std::nullopt;
  std::string_view body = sealing ? input : input.substr(0, input.size() - kTagBytes);
  std::string tag = sealing ? std::string(kTagBytes, '\0') : std::string(input.substr(body.size()));
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, sealing) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), u(nonce), sealing) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, o, &len, u(body), static_cast<int>(body.size())) == 1;
  total = len;
  if (ok && !sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, o + total, &len) == 1;
  if (ok && sealing) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(total + len);
  if (sealing) out += tag;
  return out;
}

// ---- Paths and files.

bool valid_path_argument(const std::string& path) {
  return !path.empty() && path.size() < PATH_MAX && path.find('\0') == std::string::npos;
}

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

// Where `path` lives or would live once its missing directories are created:
// the real path of its deepest existing ancestor, then the missing rest.
std::optional<std::string> prospective_path(const std::string& path) {
  std::string absolute = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    absolute = std::string(cwd) + "/" + path;
  }
  auto parts = components(absolute);
  for (std::size_t k = parts.size() + 1; k-- > 0;) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) prefix += "/" + parts[i];
    if (prefix.empty()) prefix = "/";
    char resolved[PATH_MAX];
    if (!::realpath(prefix.c_str(), resolved)) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    std::string out = resolved;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        auto slash = out.rfind('/');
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
  std::string prefix = directory.back() == '/' ? directory : directory + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// Creates the missing directories of `path` (all of it when `last` is true,
// else its parent) owner-only. Existing ones are left as they are.
int make_directories(const std::string& path, bool last) {
  auto parts = components(path);
  if (!last && !parts.empty()) parts.pop_back();
  std::string prefix = path[0] == '/' ? "" : ".";
  for (const auto& part : parts) {
    prefix += "/" + part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Owned by this user and closed to everybody else.
std::optional<Error> check_private(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) return fail(ErrorKind::Permission, std::string(what) + " is owned by another user");
  if (st.st_mode & 077)
    return fail(ErrorKind::Permission, std::string(what) + " is accessible by group or others");
  return std::nullopt;
}

std::optional<Error> read_all(int fd, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno, "reading native archive file");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) return fail(ErrorKind::Truncated, "native archive file changed while read");
  return std::nullopt;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes `name` in `dir` all at once: a private temporary file, flushed, then
// renamed over the name, or linked to it when it must not exist yet (EEXIST).
int write_atomically(int dir, const std::string& name, std::string_view bytes, bool exclusive) {
  std::string suffix;
  if (!random_bytes(suffix, 8)) return EIO;
  std::string temp = "." + name + ".tmp-" + to_hex(suffix);
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int err = write_all(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  if (!err) {
    if (exclusive) {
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
  return ::fsync(dir) == 0 ? 0 : errno;
}

// ---- The key file.

std::optional<Error> parse_key(std::string_view text, Secret& key) {
  auto malformed = fail(ErrorKind::InvalidConfig, "native archive key file is malformed");
  if (text.size() != kKeyFileSize || text.substr(0, kKeyPrefix.size()) != kKeyPrefix || text.back() != '\n')
    return malformed;
  key = Secret(kKeyBytes);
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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int err = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (!err) err = write_all(fd.get(), text.bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  if (err) {
    ::unlink(path.c_str());
    return err;
  }
  Fd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) ::fsync(parent.get());
  return 0;
}

// Reads the key file, creating it first when `create` is set and it is absent.
std::optional<Error> obtain_key(const std::string& path, bool create, Secret& key) {
  for (int attempt = 0;; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
      int err = errno;
      if (err == ELOOP) return fail(ErrorKind::Permission, "native archive key file is a symbolic link");
      if (err == ENOENT && create && attempt == 0) {
        // Another process may create it first; then its key is read.
        if (int created = create_key(path); created && created != EEXIST)
          return io_error(created, "creating the native archive key file");
        continue;
      }
      if (err == ENOENT) return fail(ErrorKind::NotFound, "native archive key file does not exist");
      return io_error(err, "opening the native archive key file");
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return io_error(errno, "reading the native archive key file");
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Permission, "native archive key file is not a regular file");
    if (auto e = check_private(st, "native archive key file")) return e;
    if (static_cast<std::uint64_t>(st.st_size) != kKeyFileSize)
      return fail(ErrorKind::InvalidConfig, "native archive key file is malformed");
    Secret text;
    if (auto e = read_all(fd.get(), kKeyFileSize, text.bytes)) return e;
    return parse_key(text.bytes, key);
  }
}

// ---- Manifest.

std::string fingerprint_of(const descriptor::ValidatedDescriptor& d) {
  std::string input = "tarnel-native-archive descriptor v1";
  append_field(input, d.id);
  append_u64(input, d.revision);
  append_field(input, d.family);
  append_field(input, d.base_url);
  auto digest = tarnel::support::sha256(input);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Json limits_json(const NativeArchiveLimits& l) {
  return Json{{"max_bytes", l.max_bytes},         {"max_messages", l.max_messages},
              {"max_parts", l.max_parts},         {"max_json_depth", l.max_json_depth},
              {"max_records", l.max_records},     {"max_store_bytes", l.max_store_bytes}};
}

// The authenticated text of a manifest: its canonical form without the MAC.
std::string manifest_mac(const Secret& manifest_key, Json body) {
  body.erase("mac");
  return hmac_sha256(manifest_key, "tarnel-native-archive manifest v1\n" + tarnel::support::dump_canonical(body));
}

struct Keys {
  Secret manifest;
  Secret records;
};

std::optional<Error> derive_keys(const Secret& master, const std::string& archive_id, Keys& keys) {
  if (!hkdf(master.bytes, archive_id, "tarnel-native-archive manifest key v1", keys.manifest) ||
      !hkdf(master.bytes, archive_id, "tarnel-native-archive record key v1", keys.records))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  return std::nullopt;
}

std::string record_aad(const std::string& archive_id, std::string_view owner, const std::string& fingerprint,
                       std::string_view record_id, std::string_view binding) {
  std::string aad = "tarnel-native-archive record v1";
  append_field(aad, archive_id);
  append_field(aad, owner);
  append_field(aad, fingerprint);
  append_field(aad, record_id);
  append_field(aad, binding);
  return aad;
}

// ---- Arguments shared by both factories.

struct Opening {
  std::string directory;
  std::string key_file;
  std::string owner_scope;
  NativeArchiveLimits limits;
  Fd directory_fd;
  Secret master;
};

std::optional<Error> check_arguments(const Opening& o) {
  if (!valid_path_argument(o.directory)) return fail(ErrorKind::InvalidRequest, "invalid native archive directory");
  if (!valid_path_argument(o.key_file)) return fail(ErrorKind::InvalidRequest, "invalid native archive key file path");
  if (o.owner_scope.empty() || o.owner_scope.size() > kMaxOwnerScope ||
      !tarnel::support::valid_utf8(o.owner_scope) || o.owner_scope.find('\0') != std::string::npos)
    return fail(ErrorKind::InvalidRequest, "invalid native archive owner scope");
  auto directory = prospective_path(o.directory);
  auto key = prospective_path(o.key_file);
  if (!directory || !key) return fail(ErrorKind::InvalidRequest, "native archive paths cannot be resolved");
  if (contains(*directory, *key))
    return fail(ErrorKind::InvalidRequest, "native archive key file must be outside the archive");
  return std::nullopt;
}

std::optional<Error> open_directory(Opening& o) {
  o.directory_fd = Fd(::open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!o.directory_fd.valid()) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "native archive directory does not exist");
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(ErrorKind::Permission, "native archive directory is not a plain directory");
    return io_error(errno, "opening the native archive directory");
  }
  struct stat st;
  if (::fstat(o.directory_fd.get(), &st) != 0) return io_error(errno, "reading the native archive directory");
  return check_private(st, "native archive directory");
}

std::optional<Error> open_records(int directory, Fd& records) {
  records = Fd(::openat(directory, kRecordsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!records.valid()) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "native archive records directory does not exist");
    if (errno == ELOOP || errno == ENOTDIR)
      return fail(ErrorKind::Permission, "native archive records directory is not a plain directory");
    return io_error(errno, "opening the native archive records directory");
  }
  struct stat st;
  if (::fstat(records.get(), &st) != 0) return io_error(errno, "reading the native archive records directory");
  return check_private(st, "native archive records directory");
}

// Number and total size of the records in the store.
std::optional<Error> store_usage(int records, std::uint64_t& count, std::uint64_t& bytes) {
  int fd = ::openat(records, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno, "listing native archive records");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return io_error(errno, "listing native archive records");
  }
  count = bytes = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() <= kRecordSuffix.size() || name.substr(name.size() - kRecordSuffix.size()) != kRecordSuffix)
      continue;
    struct stat st;
    if (::fstatat(records, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++count;
    bytes += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(dir);
  return std::nullopt;
}

}  // namespace

struct NativeArchive::Parts {
  Fd directory;
  Fd records;
  std::string owner_scope;
  std::string fingerprint;
  std::string archive_id;
  Secret record_key;
  NativeArchiveLimits limits;
};

NativeArchiveLimits effective_archive_limits(const NativeArchiveLimits& limits) noexcept {
  NativeArchiveLimits out = limits;
  for (const auto& rule : kLimitRules) {
    auto& v = out.*rule.field;
    v = v == 0 ? rule.fallback : std::min(v, rule.ceiling);
  }
  return out;
}

NativeArchive::NativeArchive(Parts&& parts) noexcept
    : directory_fd_(parts.directory.release()),
      records_fd_(parts.records.release()),
      owner_scope_(std::move(parts.owner_scope)),
      fingerprint_(std::move(parts.fingerprint)),
      archive_id_(std::move(parts.archive_id)),
      record_key_(parts.record_key.bytes),
      limits_(parts.limits) {}

NativeArchive::~NativeArchive() {
  tarnel::support::wipe(record_key_);
  if (records_fd_ >= 0) ::close(records_fd_);
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

NativeArchive::Opened NativeArchive::provision(std::string directory, std::string independent_key_file,
                                               std::string owner_scope, descriptor::ValidatedDescriptor descriptor,
                                               NativeArchiveLimits limits) {
  Opening o{std::move(directory), std::move(independent_key_file), std::move(owner_scope),
            effective_archive_limits(limits), {}, {}};
  if (auto e = check_arguments(o)) return *e;
  if (auto e = obtain_key(o.key_file, true, o.master)) return *e;
  if (int err = make_directories(o.directory, true)) return io_error(err, "creating the native archive directory");
  if (auto e = open_directory(o)) return *e;

  const int dir = o.directory_fd.get();
  struct stat st;
  if (::fstatat(dir, kManifestName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return fail(ErrorKind::Misuse, "native archive is already provisioned");
  if (::mkdirat(dir, kRecordsName, 0700) != 0 && errno != EEXIST)
    return io_error(errno, "creating the native archive records directory");
  Parts parts;
  if (auto e = open_records(dir, parts.records)) return *e;

  if (!random_bytes(parts.archive_id, kIdBytes)) return fail(ErrorKind::InvalidConfig, "no randomness available");
  Keys keys;
  if (auto e = derive_keys(o.master, parts.archive_id, keys)) return *e;
  parts.fingerprint = fingerprint_of(descriptor);
  Json manifest{{"version", kManifestVersion},
                {"archive_id", to_hex(parts.archive_id)},
                {"owner_scope", o.owner_scope},
                {"descriptor_fingerprint", to_hex(parts.fingerprint)},
                {"limits", limits_json(o.limits)}};
  std::string mac = manifest_mac(keys.manifest, manifest);
  if (mac.empty()) return fail(ErrorKind::InvalidConfig, "native archive manifest cannot be sealed");
  manifest["mac"] = to_hex(mac);
  if (int err = write_atomically(dir, kManifestName, tarnel::support::dump_strict(manifest) + "\n", true)) {
    if (err == EEXIST) return fail(ErrorKind::Misuse, "native archive is already provisioned");
    return io_error(err, "writing the native archive manifest");
  }

  parts.directory = std::move(o.directory_fd);
  parts.owner_scope = std::move(o.owner_scope);
  parts.record_key = std::move(keys.records);
  parts.limits = o.limits;
  return std::shared_ptr<NativeArchive>(new NativeArchive(std::move(parts)));
}

NativeArchive::Opened NativeArchive::open(std::string directory, std::string independent_key_file,
                                          std::string owner_scope, descriptor::ValidatedDescriptor descriptor,
                                          NativeArchiveLimits limits) {
  Opening o{std::move(directory), std::move(independent_key_file), std::move(owner_scope),
            effective_archive_limits(limits), {}, {}};
  if (auto e = check_arguments(o)) return *e;
  if (auto e = open_directory(o)) return *e;
  if (auto e = obtain_key(o.key_file, false, o.master)) return *e;

  const int dir = o.directory_fd.get();
  Fd manifest_fd(::openat(dir, kManifestName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!manifest_fd.valid()) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "native archive has no manifest");
    return io_error(errno, "opening the native archive manifest");
  }
  struct stat st;
  if (::fstat(manifest_fd.get(), &st) != 0) return io_error(errno, "reading the native archive manifest");
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Permission, "native archive manifest is not a regular file");
  if (auto e = check_private(st, "native archive manifest")) return *e;
  auto unauthentic = fail(ErrorKind::Authentication, "native archive manifest does not authenticate");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifest) return unauthentic;
  std::string text;
  if (auto e = read_all(manifest_fd.get(), static_cast<std::size_t>(st.st_size), text)) return *e;

  Json manifest;
  try {
    manifest = tarnel::support::parse_json(text, {kMaxManifest, 8});
  } catch (const tarnel::support::JsonError&) {
    return unauthentic;
  }
  Parts parts;
  std::string stored_mac;
  auto text_member = [&](const char* key) -> const std::string* {
    auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    return it != manifest.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id_hex = text_member("archive_id");
  const std::string* mac_hex = text_member("mac");
  if (!id_hex || !mac_hex || !from_hex(*id_hex, kIdBytes, parts.archive_id) || !from_hex(*mac_hex, 32, stored_mac))
    return unauthentic;
  Keys keys;
  if (auto e = derive_keys(o.master, parts.archive_id, keys)) return *e;
  std::string mac = manifest_mac(keys.manifest, manifest);
  if (mac.size() != stored_mac.size() || CRYPTO_memcmp(mac.data(), stored_mac.data(), mac.size()) != 0)
    return unauthentic;

  // Authentic from here on: a mismatch is the caller's, not tampering.
  auto version = manifest.find("version");
  const std::string* owner = text_member("owner_scope");
  const std::string* fingerprint_hex = text_member("descriptor_fingerprint");
  if (version == manifest.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kManifestVersion)
    return fail(ErrorKind::Unsupported, "native archive version is not supported");
  if (!owner || !fingerprint_hex || !from_hex(*fingerprint_hex, 32, parts.fingerprint))
    return fail(ErrorKind::ProtocolCorrupt, "native archive manifest is malformed");
  if (*owner != o.owner_scope) return fail(ErrorKind::Permission, "native archive belongs to another owner scope");
  if (parts.fingerprint != fingerprint_of(descriptor))
    return fail(ErrorKind::ReplayIneligible, "native archive belongs to another provider descriptor");
  if (auto e = open_records(dir, parts.records)) return *e;

  parts.directory = std::move(o.directory_fd);
  parts.owner_scope = std::move(o.owner_scope);
  parts.record_key = std::move(keys.records);
  parts.limits = o.limits;
  return std::shared_ptr<NativeArchive>(new NativeArchive(std::move(parts)));
}

std::variant<std::string, Error> NativeArchive::save(const std::vector<Message>& messages,
                                                     std::string_view binding) const {
  if (binding.size() > kMaxBinding) return fail(ErrorKind::InvalidRequest, "native archive binding is too long");
  auto encoded = archive_detail::encode_messages(messages, limits_);
  if (auto* e = std::get_if<Error>(&encoded)) return std::move(*e);
  Secret plaintext;
  plaintext.bytes = std::get<std::string>(std::move(encoded));

  std::string record_id, nonce;
  if (!random_bytes(record_id, kIdBytes) || !random_bytes(nonce, kNonceBytes))
    return fail(ErrorKind::InvalidConfig, "no randomness available");
  Secret key;
  if (!hkdf(record_key_, record_id, "tarnel-native-archive record v1", key))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  auto sealed = gcm(true, key, nonce, record_aad(archive_id_, owner_scope_, fingerprint_, record_id, binding),
                     plaintext.bytes);
  if (!sealed) return fail(ErrorKind::InvalidConfig, "native archive record cannot be sealed");
  std::string file;
  file.reserve(kRecordOverhead + sealed->size());
  file.append(kRecordMagic).append(record_id).append(nonce).append(*sealed);

  std::string hex = to_hex(record_id);
  std::lock_guard<std::mutex> lock(save_mutex_);
  std::uint64_t count = 0, bytes = 0;
  if (auto e = store_usage(records_fd_, count, bytes)) return *e;
  if (count >= limits_.max_records) return fail(ErrorKind::ResourceLimit, "native archive record limit reached");
  if (bytes + file.size() > limits_.max_store_bytes)
    return fail(ErrorKind::ResourceLimit, "native archive store size limit reached");
  if (int err = write_atomically(records_fd_, hex + std::string(kRecordSuffix), file, true))
    return io_error(err, "writing a native archive record");
  return std::string(kReferencePrefix) + hex;
}

std::variant<std::vector<Message>, Error> NativeArchive::load(std::string_view reference,
                                                              std::string_view binding) const {
  // The grammar admits nothing but the record id, so a reference can never
  // name a path.
  std::string record_id;
  if (reference.size() != kReferencePrefix.size() + 2 * kIdBytes ||
      reference.substr(0, kReferencePrefix.size()) != kReferencePrefix ||
      !from_hex(reference.substr(kReferencePrefix.size()), kIdBytes, record_id))
    return fail(ErrorKind::InvalidRequest, "invalid native archive reference");
  if (binding.size() > kMaxBinding) return fail(ErrorKind::InvalidRequest, "native archive binding is too long");

  std::string name = std::string(reference.substr(kReferencePrefix.size())) + std::string(kRecordSuffix);
  Fd fd(::openat(records_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "native archive record does not exist");
    return io_error(errno, "opening a native archive record");
  }
  auto closed = fail(ErrorKind::Permission, "native archive record does not open");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_error(errno, "reading a native archive record");
  if (!S_ISREG(st.st_mode)) return closed;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kRecordOverhead) return closed;
  if (size - kRecordOverhead > limits_.max_bytes)
    return fail(ErrorKind::ResourceLimit, "native archive record size limit exceeded");
  std::string file;
  if (auto e = read_all(fd.get(), static_cast<std::size_t>(size), file)) return *e;

  std::string_view view = file;
  if (view.substr(0, kRecordMagic.size()) != kRecordMagic) return closed;
  view.remove_prefix(kRecordMagic.size());
  if (view.substr(0, kIdBytes) != record_id) return closed;
  view.remove_prefix(kIdBytes);
  std::string_view nonce = view.substr(0, kNonceBytes);
  view.remove_prefix(kNonceBytes);

  Secret key;
  if (!hkdf(record_key_, record_id, "tarnel-native-archive record v1", key))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  auto opened = gcm(false, key, nonce, record_aad(archive_id_, owner_scope_, fingerprint_, record_id, binding), view);
  if (!opened) return closed;
  Secret plaintext;
  plaintext.bytes = std::move(*opened);
  return archive_detail::decode_messages(plaintext.bytes, limits_);
}

bool NativeArchive::matches_descriptor(const descriptor::ValidatedDescriptor& descriptor) const {
  return fingerprint_of(descriptor) == fingerprint_;
}

}  // namespace osk
