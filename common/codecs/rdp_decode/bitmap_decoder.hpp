// Decoding of the server's bitmap data into the client's RGBA desktop image: the one adapter
// over libfreerdp2's standalone codec functions (RemoteFX, planar, interleaved), plus the
// uncompressed forms. Every pixel written is opaque (alpha 255).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace codecs::rdp_decode {

// Rows top to bottom, stride width × 4, bytes R, G, B, A.
struct RgbaImage {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  base::Bytes data;
  void reset(std::uint16_t w, std::uint16_t h);
  // Makes the memory of a w × h picture resident ahead of reset(w, h), leaving the image empty:
  // the page faults of a fresh desktop-sized buffer (milliseconds at 1024 × 768) then do not
  // fall on the first picture.
  void prepare(std::uint16_t w, std::uint16_t h);
};

// An inclusive rectangle of changed desktop pixels.
struct ChangedRect {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ChangedRect&) const = default;
};

// Sizes from the wire above this are refused (MS-RDPEGFX's limit for surfaces), and so is
// any bitmap more than 64 pixels larger than the desktop image in either direction.
inline constexpr std::uint32_t kMaxSide = 32766;

// A pointer shape (TS_COLORPOINTERATTRIBUTE / TS_LARGEPOINTERATTRIBUTE masks, `xor_bpp` bits
// per pixel of the XOR mask) as top-down RGBA of `width` × `height`. Shapes above 384 × 384
// are refused.
base::Result<base::Bytes> pointer_rgba(std::uint16_t xor_bpp, std::uint16_t width,
                                       std::uint16_t height, base::ByteView xor_mask,
                                       base::ByteView and_mask);

class BitmapDecoder {
 public:
  BitmapDecoder();
  ~BitmapDecoder();
  BitmapDecoder(const BitmapDecoder&) = delete;
  BitmapDecoder& operator=(const BitmapDecoder&) = delete;

  // One TS_BITMAP_DATA rectangle: `width` × `height` source pixels (bottom-up when
  // uncompressed), placed at (left, top) and cut to the inclusive right/bottom and the image.
  // `compressed`: interleaved RLE below 32 bpp, planar at 32 bpp.
  base::Result<std::optional<ChangedRect>> bitmap(RgbaImage& image, std::uint16_t left,
                                                  std::uint16_t top, std::uint16_t right,
                                                  std::uint16_t bottom, std::uint16_t width,
                                                  std::uint16_t height, std::uint16_t bpp,
                                                  bool compressed, base::ByteView data);

  // Set/Stream Surface Bits: RemoteFX (`rfx` set) or uncompressed top-down 32-bit BGRX
  // (codec id 0), a `width` × `height` bitmap at (left, top).
  base::Result<std::optional<ChangedRect>> surface_bits(RgbaImage& image, std::uint16_t left,
                                                        std::uint16_t top, std::uint16_t width,
                                                        std::uint16_t height, bool rfx,
                                                        base::ByteView data);

  // Makes the work area of a w × h bitmap resident ahead of the first one (as
  // RgbaImage::prepare).
  void prepare(std::uint16_t w, std::uint16_t h);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  base::Bytes scratch_;
};

}  // namespace codecs::rdp_decode
