/*
 * Computes SHA-256 through OpenSSL's EVP interface, either incrementally with Sha256 or in one
 * call, and converts between bytes and hex text and fills strings with random bytes. A Sha256
 * takes any number of update calls and then exactly one finish; misuse throws std::logic_error,
 * while OpenSSL failures throw std::runtime_error.
 */
#include "tarnel/support/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tarnel::support {

// Owns the OpenSSL context, freed with the Sha256, and records whether finish has run.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot initialise digest");
  }
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (state_->finished) throw std::logic_error("sha256: update after finish");
  // Empty input skips the OpenSSL call and only returns the hasher.
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("sha256: digest update failed");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  if (state_->finished) throw std::logic_error("sha256: finish called twice");
  // Set before finalising, so even a failed finish cannot be repeated.
  state_->finished = true;
  Sha256Digest out{};
  unsigned int len = 0;
  // The length OpenSSL reports must fill the digest array exactly.
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("sha256: digest finish failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string to_hex(const Sha256Digest& digest) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Every hexadecimal text we read, we wrote: upper case is refused.
int lower_hex_digit(char c) noexcept { return c >= 'A' && c <= 'F' ? -1 : hex_digit(c); }

}  // namespace

bool from_hex(std::string_view text, std::size_t bytes, std::string& out) {
  if (text.size() != bytes * 2) return false;
  // Sized before parsing, so on a bad digit the result is false with out partly filled. Example:
  // "0a" with bytes 1 gives one byte of value 10, while "0A" is refused.
  out.assign(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    int hi = lower_hex_digit(text[2 * i]), lo = lower_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool random_bytes(std::string& out, std::size_t n) {
  out.assign(n, '\0');
  // True only when RAND_bytes reports success.
  return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tarnel::support
