/*
 * Cuts text to at most max bytes, moving the cut back so no UTF-8 character splits.
 */
#include "tarnel/support/utf8.hpp"

namespace tarnel::support {

std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace tarnel::support
