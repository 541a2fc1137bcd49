#include "server/rdp/server/display.hpp"

#include <cstring>

#include "common/base/log.hpp"

namespace tessel {

BitmapUpdate BitmapUpdate::from_bytes(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                                      PixelFormat format, size_t stride, base::Bytes data) {
  BitmapUpdate b;
  b.x = x;
  b.y = y;
  b.width = width;
  b.height = height;
  b.format = format;
  b.stride = stride;
  b.length = data.size();
  b.buffer = std::make_shared<base::Bytes>(std::move(data));
  return b;
}

base::ByteView BitmapUpdate::data() const {
  if (!buffer) return {};
  return base::ByteView(*buffer).subspan(offset, length);
}

std::optional<BitmapUpdate> BitmapUpdate::sub(std::uint16_t sx, std::uint16_t sy, std::uint16_t w,
                                              std::uint16_t h) const {
  if (w == 0 || h == 0) return std::nullopt;
  if (std::uint32_t(sx) + w > width || std::uint32_t(sy) + h > height) return std::nullopt;
  size_t start = size_t(sy) * stride + size_t(sx) * 4;
  size_t len = size_t(h - 1) * stride + size_t(w) * 4;
  if (start + len > length) return std::nullopt;  // a producer that broke its own size rule
  BitmapUpdate r = *this;
  r.x = static_cast<std::uint16_t>(x + sx);
  r.y = static_cast<std::uint16_t>(y + sy);
  r.width = w;
  r.height = h;
  r.offset = offset + start;
  r.length = len;
  return r;
}

Framebuffer Framebuffer::from_bitmap(BitmapUpdate bitmap) {
  Framebuffer fb;
  fb.stride = bitmap.stride;
  fb.format = bitmap.format;
  fb.width = bitmap.width;
  fb.height = bitmap.height;
  if (bitmap.buffer && bitmap.buffer.use_count() == 1 && bitmap.offset == 0 && bitmap.length == bitmap.buffer->size()) {
    // Sole holder of the whole buffer: take it over without a copy.
    fb.data = std::move(*bitmap.buffer);
  } else {
    auto d = bitmap.data();
    fb.data.assign(d.begin(), d.end());
  }
  return fb;
}

void Framebuffer::update(const BitmapUpdate& bitmap) {
  if (bitmap.format != format) {
    KX_WARN("tessel_server::display", "Bitmap format mismatch, unsupported");
    return;
  }
  auto src = bitmap.data();
  size_t row = size_t(bitmap.width) * 4;
  size_t dst_start = size_t(bitmap.y) * stride + size_t(bitmap.x) * 4;
  for (size_t r = 0; r < bitmap.height; ++r) {
    size_t s_off = r * bitmap.stride;
    size_t d_off = dst_start + r * stride;
    if (s_off + row > src.size() || d_off + row > data.size()) break;
    std::memcpy(data.data() + d_off, src.data() + s_off, row);
  }
}

}  // namespace tessel
