// Admission of inline images. Images are never fetched from URLs: only
// base64 data of a known raster format is accepted.
#pragma once

#include <cstdint>

#include "osk/model.hpp"

namespace osk {

// True when `image` holds strict base64 (standard alphabet, padded, no
// whitespace) of at most `max_bytes` decoded bytes, its MIME type is
// image/png, image/jpeg, image/gif or image/webp, and the decoded bytes begin
// with that format's signature.
bool valid_image(const Image& image, std::uint64_t max_bytes) noexcept;

}  // namespace osk
