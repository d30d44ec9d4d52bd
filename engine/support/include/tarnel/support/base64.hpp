// Bytes as text: base64 (RFC 4648 standard alphabet, padded) and
// percent-encoding (RFC 3986).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::support {

std::string base64_encode(std::string_view bytes);

// Strict decoding: standard alphabet, '=' padding to a multiple of four, no
// whitespace, zero unused bits. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The decoded length when `text` is strict base64, without decoding it.
std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept;

// Unreserved characters (letters, digits, "-._~") as they are, every other
// byte as %XX in upper case: safe as one URL path segment.
std::string percent_encode(std::string_view text);

}  // namespace tarnel::support
