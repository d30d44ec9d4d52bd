// The native archive: encrypted, authenticated storage of portable messages
// with their provider-native replay data.
//
// An archive lives in a directory of its own and is keyed by an independent
// key file kept outside it. Its manifest binds it to one owner scope and one
// provider descriptor; every save writes one record sealed with AES-256-GCM
// and bound to the archive, the owner, the descriptor and the caller's
// binding text, and returns a reference "nar1:<32 lowercase hex>". A
// reference names a record, never a path.
//
// Failures are returned as osk::Error values, never thrown (allocation
// failure aside). Thread-safe: save and load may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "osk/descriptor/descriptor.hpp"
#include "osk/model.hpp"

namespace osk {

// NativeArchiveLimits with every 0 replaced by its default and every other
// value capped at its admission ceiling.
NativeArchiveLimits effective_archive_limits(const NativeArchiveLimits& limits) noexcept;

class NativeArchive {
 public:
  using Opened = std::variant<std::shared_ptr<NativeArchive>, Error>;

  // Creates the archive in `directory` (and the directory if needed). The key
  // file is reused when present and valid, else created owner-only. An
  // archive that already has a manifest is refused (Misuse).
  static Opened provision(std::string directory, std::string independent_key_file, std::string owner_scope,
                          descriptor::ValidatedDescriptor descriptor, NativeArchiveLimits limits);
  // Opens an existing archive: the manifest must authenticate under the key
  // (Authentication), name the same owner (Permission) and descriptor
  // (ReplayIneligible). A missing archive or key file is NotFound.
  static Opened open(std::string directory, std::string independent_key_file, std::string owner_scope,
                     descriptor::ValidatedDescriptor descriptor, NativeArchiveLimits limits);

  // Stores `messages` as one new record bound to `binding`; returns its
  // reference.
  std::variant<std::string, Error> save(const std::vector<Message>& messages, std::string_view binding) const;
  // The messages saved under `reference` with the same `binding`.
  std::variant<std::vector<Message>, Error> load(std::string_view reference, std::string_view binding) const;

  std::string_view owner_scope() const noexcept { return owner_scope_; }
  bool matches_descriptor(const descriptor::ValidatedDescriptor& descriptor) const;

  ~NativeArchive();
  NativeArchive(const NativeArchive&) = delete;
  NativeArchive& operator=(const NativeArchive&) = delete;

  // The opened directories, the authenticated identity and the record key,
  // as the factories assemble them; opaque to callers.
  struct OpenedArchive;

 private:
  explicit NativeArchive(OpenedArchive&& opened) noexcept;

  int directory_fd_ = -1;
  int records_fd_ = -1;
  std::string owner_scope_;
  std::string fingerprint_;  // 32 bytes
  std::string archive_id_;   // 16 bytes
  std::string record_key_;   // 32 bytes; wiped on destruction
  NativeArchiveLimits limits_;
  mutable std::mutex save_mutex_;  // a save checks the store limits, then writes
};

}  // namespace osk
