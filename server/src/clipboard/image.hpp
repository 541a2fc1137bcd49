// Clipboard images: a client's CF_DIB / CF_DIBV5 as the PNG the pasteboard takes, and a
// pasteboard PNG or TIFF as the CF_DIB the client asks for. Pure functions; callers log.
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace quorix::clipboard {

// BITMAPINFOHEADER biCompression values taken.
inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t BI_BITFIELDS = 3;
inline constexpr std::uint32_t BI_ALPHABITFIELDS = 6;
// The most memory the decoded pixels of a pasteboard image may take.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 536'870'912;

// A 24- or 32-bit DIB (BI_RGB, or 32-bit BI_BITFIELDS / BI_ALPHABITFIELDS, the colour masks not
// interpreted; the fourth byte of a 32-bit pixel is its alpha) as an 8-bit RGBA PNG, top row
// first. Every size is checked against the input before pixel memory is reserved.
base::Result<base::Bytes> dib_to_png(base::ByteView dib);

// A PNG or TIFF (recognised by its first bytes) as a CF_DIB: a 40-byte BITMAPINFOHEADER with a
// negative height (top-down rows), 32 bits a pixel, BI_RGB, then B, G, R, A per pixel.
base::Result<base::Bytes> image_to_dib(base::ByteView image);

// The 8-bit RGBA pixels of a PNG or TIFF.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes pixels;  // width × height × 4, top row first
};
base::Result<RgbaImage> decode_image(base::ByteView image);

}  // namespace quorix::clipboard
