// A read-only view of 32-bit pixels (rows top-down, any stride) and where red, green and blue
// sit in each 4-byte pixel; the input of every picture encoder in this library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

// Byte positions of red, green and blue inside a 4-byte pixel; the fourth byte is ignored.
struct ChannelOrder {
  std::uint8_t r = 2;
  std::uint8_t g = 1;
  std::uint8_t b = 0;
  bool operator==(const ChannelOrder&) const = default;
};

inline constexpr ChannelOrder kBgra{2, 1, 0};  // BGRA / BGRX (what the display source delivers)
inline constexpr ChannelOrder kRgba{0, 1, 2};  // RGBA / RGBX
inline constexpr ChannelOrder kXrgb{1, 2, 3};  // XRGB / ARGB
inline constexpr ChannelOrder kXbgr{3, 2, 1};  // XBGR / ABGR

struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes from one row to the next, at least width * 4
  ChannelOrder order = kBgra;

  const std::uint8_t* row(std::uint32_t y) const {
    return data + static_cast<std::size_t>(y) * stride;
  }
  // The sub-rectangle (x, y, w, h) of this view; the caller keeps it inside the view.
  PixelView sub(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
    return PixelView{row(y) + static_cast<std::size_t>(x) * 4, w, h, stride, order};
  }
};

// The channel order of one of the eight 32-bit pixel format codes of the RDP protocol
// library (0x20010888 + index * 0x8000: XRGB, ARGB, XBGR, ABGR, RGBX, RGBA, BGRX, BGRA), or
// false for any other code.
inline bool channel_order_of_format(std::uint32_t code, ChannelOrder& out) {
  constexpr std::uint32_t kBase = 0x20010888;
  if (code < kBase || (code - kBase) % 0x8000 != 0 || (code - kBase) / 0x8000 > 7) return false;
  static constexpr ChannelOrder kOrders[4] = {kXrgb, kXbgr, kRgba, kBgra};
  out = kOrders[(code - kBase) / 0x8000 / 2];
  return true;
}

}  // namespace codecs
