// SHA-256 digests (libcrypto) for content addresses, ids and cache keys, and
// the hexadecimal and random bytes ids are made of.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnel::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher; feed with update(), read once with finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string to_hex(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::string_view bytes);
// Reads exactly `bytes` bytes written as lower-case hexadecimal into `out`;
// false for any other text (upper case included: every text we read, we wrote).
bool from_hex(std::string_view text, std::size_t bytes, std::string& out);
// The value of one hexadecimal digit of either case (as in JSON's \uXXXX
// escapes), or -1.
int hex_digit(char c) noexcept;
// `n` bytes from libcrypto's generator into `out`; false when it has none.
bool random_bytes(std::string& out, std::size_t n);

}  // namespace tarnel::support
