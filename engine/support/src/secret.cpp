#include "tarnel/support/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnel::support {

void wipe(void* bytes, std::size_t n) noexcept {
  if (bytes && n) OPENSSL_cleanse(bytes, n);
}

void wipe(std::string& s) noexcept {
  // The whole buffer: capacity beyond size may hold an earlier, longer value.
  wipe(s.data(), s.capacity());
  s.clear();
}

// Moves copy and wipe instead of stealing the buffer: with the small-string
// optimisation a stolen string would leave its bytes behind in `other`.
SecretString::SecretString(SecretString&& other) noexcept : value_(other.value_) { other.clear(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    clear();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    value_ = other.value_;
    other.clear();
  }
  return *this;
}

SecretString::~SecretString() { wipe(value_); }

void SecretString::clear() noexcept { wipe(value_); }

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return a.value_.size() == b.value_.size() &&
         CRYPTO_memcmp(a.value_.data(), b.value_.data(), a.value_.size()) == 0;
}

}  // namespace tarnel::support
