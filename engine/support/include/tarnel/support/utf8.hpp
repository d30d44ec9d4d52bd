// Cutting UTF-8 text to a byte limit.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnel::support {

// The longest prefix of `text` of at most `max` bytes that does not split a
// UTF-8 sequence: a cut inside a multi-byte character moves back to that
// character's start, so a valid text gives a valid prefix.
std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept;

}  // namespace tarnel::support
