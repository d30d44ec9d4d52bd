/*
 * Admits an inline image only after checks run from cheapest to costliest: data present, a rough
 * length bound, the exact decoded size, then a decode of the first 16 characters to match the
 * declared MIME type's magic bytes. Any exception thrown while decoding is treated as rejection.
 */
#include "osk/image.hpp"

#include <string_view>

#include "tarnel/support/base64.hpp"

namespace osk {
namespace {

// An unknown MIME type fails. WebP needs 12 bytes: RIFF at offset 0 and WEBP at offset 8.
bool has_signature(std::string_view mime, std::string_view head) noexcept {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (mime == "image/png") return starts(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (mime == "image/jpeg") return starts("\xFF\xD8\xFF");
  if (mime == "image/gif") return starts("GIF87a") || starts("GIF89a");
  if (mime == "image/webp") return head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP";
  return false;
}

}  // namespace

bool valid_image(const Image& image, std::uint64_t max_bytes) noexcept {
  if (!image.data) return false;
  std::string_view text = *image.data;
  // Reject oversized text before looking at it: four characters carry at
  // most three bytes.
  if (text.size() / 4 > max_bytes / 3 + 1) return false;
  auto size = tarnel::support::base64_decoded_size(text);
  if (!size || *size == 0 || *size > max_bytes) return false;
  try {
    // Sixteen characters decode to 12 bytes, enough for the longest signature (WebP); shorter data
    // is decoded whole.
    auto head = tarnel::support::base64_decode(text.substr(0, 16));
    return head && has_signature(image.mime, *head);
  } catch (...) {
    return false;
  }
}

}  // namespace osk
