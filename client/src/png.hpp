// The images of the "frame" and "pointer" events: PNG with fixed settings (RGBA8, Sub filter on
// every row, ISA-L deflate level 1, only IHDR/IDAT/IEND), lossless WebP, and base64.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/codecs/rdp_decode/bitmap_decoder.hpp"

namespace kx_rdp::png {

using DesktopImage = codecs::rdp_decode::RgbaImage;

// A complete PNG file of `rgba` (exactly width × height × 4 bytes).
base::Result<base::Bytes> encode_png(std::uint32_t width, std::uint32_t height,
                                     base::ByteView rgba);

// The rectangle (left, top, width, height; exclusive extent) of `image` as base64 of a PNG or,
// with `webp`, of a lossless WebP file. A rectangle not inside the image is refused.
base::Result<std::string> rect_image_base64(const DesktopImage& image, std::uint16_t left,
                                            std::uint16_t top, std::uint16_t width,
                                            std::uint16_t height, bool webp);

// A pointer bitmap (premultiplied RGBA) as base64 of a PNG with straight alpha.
base::Result<std::string> pointer_png_base64(std::uint16_t width, std::uint16_t height,
                                             base::ByteView pixels);

}  // namespace kx_rdp::png
