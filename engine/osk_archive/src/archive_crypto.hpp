// Key derivation and sealing of the native archive (libcrypto): HKDF-SHA256,
// HMAC-SHA256 and AES-256-GCM, over key material that is wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnel/support/secret.hpp"

namespace osk::archive_detail {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;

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

// Length-prefixed fields, so that no two field lists frame the same bytes.
void append_u64(std::string& out, std::uint64_t v);
void append_field(std::string& out, std::string_view field);

// HKDF-SHA256 of `key` into a kKeyBytes secret; false when libcrypto fails.
bool hkdf(std::string_view key, std::string_view salt, std::string_view info, Secret& out);
// Empty when libcrypto fails.
std::string hmac_sha256(const Secret& key, std::string_view data);
// Compares in time independent of where the texts differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

// AES-256-GCM in either direction. Sealing returns ciphertext followed by the
// tag; opening takes that and returns the plaintext, or nullopt when it does
// not authenticate.
std::optional<std::string> gcm(bool sealing, const Secret& key, std::string_view nonce, std::string_view aad,
                               std::string_view input);

}  // namespace osk::archive_detail
