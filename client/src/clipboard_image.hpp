// Clipboard images: the server's CF_DIB to PNG for the "clipboardimage" event, and the parent's
// PNG to the CF_DIB the client offers. Both refuse layouts and sizes outside a small set with a
// short message the caller puts into its note.
#pragma once

#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace kx_rdp::clipboard {

inline constexpr std::uint64_t kMaxImagePixels = 16777216;
inline constexpr std::size_t kMaxPngBytes = 16777216;
// What the PNG decoder may hold for chunks while it reads.
inline constexpr std::size_t kPngDecoderMemory = 67108864;

// BITMAPINFOHEADER biCompression values taken.
inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t BI_BITFIELDS = 3;
inline constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

// A CF_DIB (24 or 32 bits a pixel; BI_RGB, or 32 bits with BI_BITFIELDS / BI_ALPHABITFIELDS
// colour masks, which are applied; without an alpha mask the image is opaque) as an 8-bit RGBA
// PNG.
base::Result<base::Bytes> dib_to_png(base::ByteView dib);

// A PNG (any colour type and depth; palettes, tRNS and 16-bit samples expanded or reduced to
// 8-bit RGBA) as a top-down 32-bit BI_RGB CF_DIB with a 40-byte header.
base::Result<base::Bytes> png_to_dib(base::ByteView png);

}  // namespace kx_rdp::clipboard
