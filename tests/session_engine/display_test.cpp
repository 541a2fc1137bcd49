// BitmapUpdate sub-rectangles and the encoder's framebuffer copy.
#include <gtest/gtest.h>

#include "common/base/log.hpp"
#include "server/rdp/server/display.hpp"
#include "tests/session_engine/support.hpp"

namespace {

using tessel::BitmapUpdate;
using tessel::Framebuffer;
using tessel::PixelFormat;

BitmapUpdate pattern(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, size_t stride,
                     PixelFormat f = PixelFormat::BgrA32) {
  base::Bytes data((h - 1) * stride + w * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return BitmapUpdate::from_bytes(x, y, w, h, f, stride, std::move(data));
}

TEST(BitmapUpdateSub, EdgesOffsetsAndLength) {
  auto b = pattern(100, 200, 16, 8, 16 * 4 + 8);
  struct Case {
    std::uint16_t x, y, w, h;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, 16, 8, true}, {8, 4, 8, 4, true}, {9, 4, 8, 4, false}, {8, 5, 8, 4, false},
      {0, 0, 0, 1, false}, {65535, 0, 2, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(b.sub(c.x, c.y, c.w, c.h).has_value(), c.fits) << c.x << "," << c.y;
  auto whole = b.sub(0, 0, 16, 8);
  EXPECT_EQ(whole->buffer, b.buffer);
  EXPECT_EQ(whole->data().data(), b.data().data());
  EXPECT_EQ(whole->length, b.length);
  auto s = b.sub(5, 7, 3, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 105);
  EXPECT_EQ(s->y, 207);
  auto s2 = b.sub(2, 3, 4, 5);
  EXPECT_EQ(s2->data().size(), 4 * b.stride + 4 * 4);  // (h - 1) * stride + w * 4
  EXPECT_EQ(s2->data()[0], b.data()[3 * b.stride + 2 * 4]);
}

TEST(FramebufferCopy, TakesOverAndCopiesRowsOnly) {
  auto whole = pattern(0, 0, 8, 4, 32);
  const auto* raw = whole.buffer->data();
  auto fb = Framebuffer::from_bitmap(std::move(whole));
  EXPECT_EQ(fb.data.data(), raw) << "a buffer nobody else holds is taken over";
  EXPECT_EQ(fb.width, 8);
  base::Bytes before = fb.data;

  // A bitmap with a wider stride: only width * 4 bytes of each row land.
  base::Bytes src(2 * 40, 0xAB);
  auto small = BitmapUpdate::from_bytes(2, 1, 3, 2, PixelFormat::BgrA32, 40, std::move(src));
  small.length = 40 + 12;
  fb.update(small);
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 32; ++c) {
      bool inside = r >= 1 && r <= 2 && c >= 8 && c < 20;
      EXPECT_EQ(fb.data[r * 32 + c], inside ? 0xAB : before[r * 32 + c]) << r << "," << c;
    }
}

TEST(FramebufferCopy, OtherFormatIsRefusedWithAWarning) {
  kxtest::CaptureSink sink;
  auto fb = Framebuffer::from_bitmap(pattern(0, 0, 4, 4, 16));
  base::Bytes before = fb.data;
  fb.update(pattern(0, 0, 2, 2, 8, PixelFormat::RgbA32));
  EXPECT_EQ(fb.data, before);
  EXPECT_EQ(sink.count("Bitmap format mismatch, unsupported"), 1u);
}

TEST(FramebufferCopy, SharedBufferIsCopied) {
  auto whole = pattern(0, 0, 4, 2, 16);
  auto keep = whole;  // a second holder
  auto fb = Framebuffer::from_bitmap(std::move(whole));
  EXPECT_NE(fb.data.data(), keep.buffer->data());
  EXPECT_EQ(fb.data, *keep.buffer);
}

}  // namespace
