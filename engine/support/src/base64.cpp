/*
 * Encodes bytes as standard padded base64 and decodes only text that is the single canonical
 * encoding of some bytes; it also percent-encodes text for URLs. base64_decode validates the whole
 * text through base64_decoded_size first, so its own loop can trust every character before the
 * padding.
 */
#include "tarnel/support/base64.hpp"

#include <array>
#include <cstdint>

namespace tarnel::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from a character's byte to its six-bit value, built at compile time; every byte
// outside the alphabet, '=' included, maps to -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

int sextet(char c) noexcept { return kTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two leftover bytes fill the top of a 24-bit group; one byte gives two characters and
  // "==", two bytes give three characters and "=".
  std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t pad = 0;
  // Only the last two characters may be '='; an '=' anywhere earlier falls in the body and fails
  // the alphabet check.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i)
    if (sextet(text[i]) < 0) return std::nullopt;
  // The bits the padding leaves unused must be zero, so every byte string
  // has exactly one encoding.
  if (pad == 1 && (sextet(text[body - 1]) & 0x3) != 0) return std::nullopt;
  if (pad == 2 && (sextet(text[body - 1]) & 0xF) != 0) return std::nullopt;
  // Example: a 4-character text with one '=' gives 4/4*3-1 = 2 bytes.
  return text.size() / 4 * 3 - pad;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  std::string out;
  out.reserve(*size);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // Bits gather six at a time, and each time eight are available the top eight leave as a byte;
    // the bits left below the last byte are the ones checked for zero above.
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Every byte outside letters, digits and - . _ ~ becomes %XX in upper-case hex, so a space
  // (0x20) becomes %20 and multi-byte UTF-8 is escaped byte by byte.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace tarnel::support
