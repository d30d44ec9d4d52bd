/*
 * Implements NativeArchive: both factories validate their arguments and obtain the master key,
 * then provision writes a fresh MAC-sealed manifest while open authenticates an existing one, and
 * each hands the opened descriptors, identity and record key to the private constructor. HKDF over
 * the master key, salted with the random archive id, yields separate manifest and records keys,
 * and each record gets its own key from the records key and a random record id. save encrypts
 * outside the lock and holds save_mutex_ only while checking store limits and writing, so
 * concurrent saves on one object cannot both pass the limit check; load takes no lock.
 */
#include "osk/native_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive_crypto.hpp"
#include "key_file.hpp"
#include "record_codec.hpp"
#include "safe_files.hpp"
#include "tarnel/json.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk {

using namespace archive_detail;

namespace {

using Json = tarnel::json;
using tarnel::support::from_hex;
using tarnel::support::random_bytes;
using tarnel::support::to_hex;

// ---- Limits.

struct LimitRule {
  // Member pointer naming the NativeArchiveLimits field this rule adjusts.
  std::uint64_t NativeArchiveLimits::*field;
  std::uint64_t fallback;
  std::uint64_t ceiling;
};

// Per limit, the value used when the caller passes 0 and the largest value admitted.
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

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::string_view kRecordMagic = "TNAR\x01";
// Bytes of a record file besides its ciphertext: 5 magic, 16 id, 12 nonce and 16 tag, 49 in all.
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

// ---- Manifest.

std::string fingerprint_of(const descriptor::ValidatedDescriptor& d) {
  // Id, revision, family and base URL are each length-framed, so descriptors that differ in any of
  // them give different digest inputs.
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
  // The body is a copy, so erasing the mac leaves the caller's manifest intact; provision calls
  // this before adding the mac and open after parsing one, and both MAC the same canonical text.
  body.erase("mac");
  return hmac_sha256(manifest_key, "tarnel-native-archive manifest v1\n" + tarnel::support::dump_canonical(body));
}

struct Keys {
  Secret manifest;
  Secret records;
};

std::optional<Error> derive_keys(const Secret& master, const std::string& archive_id, Keys& keys) {
  // Same master and salt but different info strings give different manifest and records keys; both
  // depend on the archive id, so another archive sharing the key file derives other keys.
  if (!hkdf(master.bytes, archive_id, "tarnel-native-archive manifest key v1", keys.manifest) ||
      !hkdf(master.bytes, archive_id, "tarnel-native-archive record key v1", keys.records))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  return std::nullopt;
}

std::string record_aad(const std::string& archive_id, std::string_view owner, const std::string& fingerprint,
                       std::string_view record_id, std::string_view binding) {
  // Every field is framed, and a change to any of them, the binding included, makes opening the
  // record fail authentication.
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
  // The owner scope must be 1 to 1024 bytes of UTF-8 with no NUL.
  if (o.owner_scope.empty() || o.owner_scope.size() > kMaxOwnerScope ||
      !tarnel::support::valid_utf8(o.owner_scope) || o.owner_scope.find('\0') != std::string::npos)
    return fail(ErrorKind::InvalidRequest, "invalid native archive owner scope");
  auto directory = prospective_path(o.directory);
  auto key = prospective_path(o.key_file);
  if (!directory || !key) return fail(ErrorKind::InvalidRequest, "native archive paths cannot be resolved");
  // The containment test runs on what prospective_path returns for both arguments, not on the raw
  // texts.
  if (contains(*directory, *key))
    return fail(ErrorKind::InvalidRequest, "native archive key file must be outside the archive");
  return std::nullopt;
}

std::optional<Error> open_directory(Opening& o) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as Permission together with
  // ENOTDIR.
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
  // A fresh descriptor is opened because fdopendir takes it over and closedir closes it, leaving
  // records open for later calls.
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
    // Only names ending in .nar with a non-empty stem count; symbolic links, other non-regular
    // entries and entries that vanish before fstatat are skipped.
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

struct NativeArchive::OpenedArchive {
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
    // Example: max_messages 0 becomes 100000, 5000000 is capped at 1000000, and 500 stays 500.
    v = v == 0 ? rule.fallback : std::min(v, rule.ceiling);
  }
  return out;
}

// The Fd wrappers release their descriptors to the plain ints the destructor closes; the record
// key bytes are copied, and the source Secret is wiped when opened is destroyed.
NativeArchive::NativeArchive(OpenedArchive&& opened) noexcept
    : directory_fd_(opened.directory.release()),
      records_fd_(opened.records.release()),
      owner_scope_(std::move(opened.owner_scope)),
      fingerprint_(std::move(opened.fingerprint)),
      archive_id_(std::move(opened.archive_id)),
      record_key_(opened.record_key.bytes),
      limits_(opened.limits) {}

// The key is wiped before the descriptors are closed; a -1 descriptor is skipped.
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
  // Here the key is obtained, and created if absent, before the archive directory exists; open
  // instead opens the directory first.
  if (auto e = obtain_key(o.key_file, true, o.master)) return *e;
  if (int err = make_directories(o.directory, true)) return io_error(err, "creating the native archive directory");
  if (auto e = open_directory(o)) return *e;

  const int dir = o.directory_fd.get();
  struct stat st;
  // Any outcome but ENOENT, including an existing symbolic link or a stat error, counts as already
  // provisioned.
  if (::fstatat(dir, kManifestName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return fail(ErrorKind::Misuse, "native archive is already provisioned");
  // An existing records directory is accepted; open_records then requires a plain private
  // directory.
  if (::mkdirat(dir, kRecordsName, 0700) != 0 && errno != EEXIST)
    return io_error(errno, "creating the native archive records directory");
  OpenedArchive opened;
  if (auto e = open_records(dir, opened.records)) return *e;

  if (!random_bytes(opened.archive_id, kIdBytes)) return fail(ErrorKind::InvalidConfig, "no randomness available");
  Keys keys;
  if (auto e = derive_keys(o.master, opened.archive_id, keys)) return *e;
  opened.fingerprint = fingerprint_of(descriptor);
  // The manifest holds the version, the hex archive id, the owner scope, the hex descriptor
  // fingerprint and the effective limits; the mac over all of them is added afterwards.
  Json manifest{{"version", kManifestVersion},
                {"archive_id", to_hex(opened.archive_id)},
                {"owner_scope", o.owner_scope},
                {"descriptor_fingerprint", to_hex(opened.fingerprint)},
                {"limits", limits_json(o.limits)}};
  std::string mac = manifest_mac(keys.manifest, manifest);
  if (mac.empty()) return fail(ErrorKind::InvalidConfig, "native archive manifest cannot be sealed");
  manifest["mac"] = to_hex(mac);
  // EEXIST from the write, as when another provisioner wrote first, is reported as Misuse like the
  // check above.
  if (int err = write_atomically(dir, kManifestName, tarnel::support::dump_strict(manifest) + "\n", true)) {
    if (err == EEXIST) return fail(ErrorKind::Misuse, "native archive is already provisioned");
    return io_error(err, "writing the native archive manifest");
  }

  // Ownership moves into opened only after the manifest is written, so any earlier return closes
  // the descriptors and wipes the keys.
  opened.directory = std::move(o.directory_fd);
  opened.owner_scope = std::move(o.owner_scope);
  opened.record_key = std::move(keys.records);
  opened.limits = o.limits;
  return std::shared_ptr<NativeArchive>(new NativeArchive(std::move(opened)));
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
  // Opened without following links and without blocking; the checks below refuse anything but a
  // private regular file.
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
  // An oversized manifest is reported as unauthentic without being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifest) return unauthentic;
  std::string text;
  if (auto e = read_all(manifest_fd.get(), static_cast<std::size_t>(st.st_size), text)) return *e;

  Json manifest;
  try {
    // Parse errors are reported the same way, so a damaged manifest and a forged one are
    // indistinguishable before the MAC check.
    manifest = tarnel::support::parse_json(text, {kMaxManifest, 8});
  } catch (const tarnel::support::JsonError&) {
    return unauthentic;
  }
  OpenedArchive opened;
  std::string stored_mac;
  auto text_member = [&](const char* key) -> const std::string* {
    auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    return it != manifest.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id_hex = text_member("archive_id");
  const std::string* mac_hex = text_member("mac");
  // Only the archive id and the 32-byte mac are read before authentication, because the id is the
  // HKDF salt for the manifest key.
  if (!id_hex || !mac_hex || !from_hex(*id_hex, kIdBytes, opened.archive_id) || !from_hex(*mac_hex, 32, stored_mac))
    return unauthentic;
  Keys keys;
  if (auto e = derive_keys(o.master, opened.archive_id, keys)) return *e;
  std::string mac = manifest_mac(keys.manifest, manifest);
  // A mismatch, including an empty result from hmac_sha256, is an Authentication error.
  if (!equal_in_constant_time(mac, stored_mac))
    return unauthentic;

  // Authentic from here on: a mismatch is the caller's, not tampering.
  auto version = manifest.find("version");
  const std::string* owner = text_member("owner_scope");
  const std::string* fingerprint_hex = text_member("descriptor_fingerprint");
  if (version == manifest.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kManifestVersion)
    return fail(ErrorKind::Unsupported, "native archive version is not supported");
  if (!owner || !fingerprint_hex || !from_hex(*fingerprint_hex, 32, opened.fingerprint))
    return fail(ErrorKind::ProtocolCorrupt, "native archive manifest is malformed");
  if (*owner != o.owner_scope) return fail(ErrorKind::Permission, "native archive belongs to another owner scope");
  if (opened.fingerprint != fingerprint_of(descriptor))
    return fail(ErrorKind::ReplayIneligible, "native archive belongs to another provider descriptor");
  // The records directory is opened only after the version, owner and descriptor checks pass.
  if (auto e = open_records(dir, opened.records)) return *e;

  opened.directory = std::move(o.directory_fd);
  opened.owner_scope = std::move(o.owner_scope);
  opened.record_key = std::move(keys.records);
  opened.limits = o.limits;
  return std::shared_ptr<NativeArchive>(new NativeArchive(std::move(opened)));
}

std::variant<std::string, Error> NativeArchive::save(const std::vector<Message>& messages,
                                                     std::string_view binding) const {
  // Bindings over 4096 bytes are refused before any encoding work.
  if (binding.size() > kMaxBinding) return fail(ErrorKind::InvalidRequest, "native archive binding is too long");
  // Encoding applies limits_ and its error is returned unchanged; the plaintext is then held in a
  // Secret so it is wiped on every return.
  auto encoded = archive_detail::encode_messages(messages, limits_);
  if (auto* e = std::get_if<Error>(&encoded)) return std::move(*e);
  Secret plaintext;
  plaintext.bytes = std::get<std::string>(std::move(encoded));

  std::string record_id, nonce;
  if (!random_bytes(record_id, kIdBytes) || !random_bytes(nonce, kNonceBytes))
    return fail(ErrorKind::InvalidConfig, "no randomness available");
  Secret key;
  // Each record gets its own key, derived from the records key with the random record id as salt.
  if (!hkdf(record_key_, record_id, "tarnel-native-archive record v1", key))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  auto sealed = gcm(true, key, nonce, record_aad(archive_id_, owner_scope_, fingerprint_, record_id, binding),
                     plaintext.bytes);
  if (!sealed) return fail(ErrorKind::InvalidConfig, "native archive record cannot be sealed");
  std::string file;
  file.reserve(kRecordOverhead + sealed->size());
  // Record layout: magic, record id, nonce, then ciphertext followed by the tag.
  file.append(kRecordMagic).append(record_id).append(nonce).append(*sealed);

  std::string hex = to_hex(record_id);
  // Sealing happens before the lock; holding it from the usage count through the write keeps two
  // saves on this object from both passing the limit checks.
  std::lock_guard<std::mutex> lock(save_mutex_);
  std::uint64_t count = 0, bytes = 0;
  if (auto e = store_usage(records_fd_, count, bytes)) return *e;
  // Example: with max_records 1000000 and 1000000 .nar files present the save is refused; the size
  // check includes the new file, so reaching max_store_bytes exactly is allowed.
  if (count >= limits_.max_records) return fail(ErrorKind::ResourceLimit, "native archive record limit reached");
  if (bytes + file.size() > limits_.max_store_bytes)
    return fail(ErrorKind::ResourceLimit, "native archive store size limit reached");
  if (int err = write_atomically(records_fd_, hex + std::string(kRecordSuffix), file, true))
    return io_error(err, "writing a native archive record");
  // The reference is the prefix plus the same 32 hex digits as the file stem.
  return std::string(kReferencePrefix) + hex;
}

std::variant<std::vector<Message>, Error> NativeArchive::load(std::string_view reference,
                                                              std::string_view binding) const {
  // The grammar admits nothing but the record id, so a reference can never
  // name a path.
  std::string record_id;
  // A reference is exactly 37 characters: the "nar1:" prefix and 32 hex digits decoding to 16
  // bytes.
  if (reference.size() != kReferencePrefix.size() + 2 * kIdBytes ||
      reference.substr(0, kReferencePrefix.size()) != kReferencePrefix ||
      !from_hex(reference.substr(kReferencePrefix.size()), kIdBytes, record_id))
    return fail(ErrorKind::InvalidRequest, "invalid native archive reference");
  if (binding.size() > kMaxBinding) return fail(ErrorKind::InvalidRequest, "native archive binding is too long");

  // The file name reuses the hex text of the reference as given.
  std::string name = std::string(reference.substr(kReferencePrefix.size())) + std::string(kRecordSuffix);
  Fd fd(::openat(records_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail(ErrorKind::NotFound, "native archive record does not exist");
    return io_error(errno, "opening a native archive record");
  }
  // Structural and authentication failures share this one Permission error, so the result does not
  // tell which check failed.
  auto closed = fail(ErrorKind::Permission, "native archive record does not open");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return io_error(errno, "reading a native archive record");
  if (!S_ISREG(st.st_mode)) return closed;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kRecordOverhead) return closed;
  // GCM ciphertext is as long as its plaintext, so the size minus the 49 overhead bytes is the
  // plaintext size, bounded here before anything is read.
  if (size - kRecordOverhead > limits_.max_bytes)
    return fail(ErrorKind::ResourceLimit, "native archive record size limit exceeded");
  std::string file;
  if (auto e = read_all(fd.get(), static_cast<std::size_t>(size), file)) return *e;

  std::string_view view = file;
  if (view.substr(0, kRecordMagic.size()) != kRecordMagic) return closed;
  view.remove_prefix(kRecordMagic.size());
  // The record id stored in the file must match the one in the reference, so a record renamed to
  // another's name does not open.
  if (view.substr(0, kIdBytes) != record_id) return closed;
  view.remove_prefix(kIdBytes);
  std::string_view nonce = view.substr(0, kNonceBytes);
  view.remove_prefix(kNonceBytes);

  Secret key;
  if (!hkdf(record_key_, record_id, "tarnel-native-archive record v1", key))
    return fail(ErrorKind::InvalidConfig, "native archive key derivation failed");
  // The rest is ciphertext and tag; a different binding, owner, descriptor, archive or key makes
  // this fail.
  auto opened = gcm(false, key, nonce, record_aad(archive_id_, owner_scope_, fingerprint_, record_id, binding), view);
  if (!opened) return closed;
  Secret plaintext;
  plaintext.bytes = std::move(*opened);
  // Decoding applies the same limits_ that encoding did.
  return archive_detail::decode_messages(plaintext.bytes, limits_);
}

bool NativeArchive::matches_descriptor(const descriptor::ValidatedDescriptor& descriptor) const {
  // Compares a freshly computed fingerprint with the one the factory authenticated or wrote.
  return fingerprint_of(descriptor) == fingerprint_;
}

}  // namespace osk
