// A client without surface commands gets plain bitmap updates: a scripted client whose Confirm
// Active has no Surface Commands capability set decodes every strip it receives with
// libfreerdp2's planar decoder into a canvas, which must equal the server's desktop exactly —
// first the stand-in frame, then a changed one (only its changed tiles are sent).
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>

#include "tests/session_engine/scripted_client.hpp"

namespace {

using namespace kxtest;
namespace core = rdp::core;

struct Canvas {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bgrx;
  size_t strips = 0;
  std::string error;

  // Draws one fast-path bitmap update payload (TS_UPDATE_BITMAP_DATA of RDP 6.0 streams).
  void draw(base::ByteView d) {
    auto u16 = [&](size_t at) { return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8; };
    if (d.size() < 4 || u16(0) != 1) return void(error = "not a bitmap update");
    size_t n = u16(2), at = 4;
    for (size_t i = 0; i < n; ++i) {
      if (at + 26 > d.size()) return void(error = "short rectangle");
      std::uint32_t left = u16(at), top = u16(at + 2), right = u16(at + 4), bottom = u16(at + 6);
      std::uint32_t w = u16(at + 8), h = u16(at + 10), flags = u16(at + 14);
      std::uint32_t body = u16(at + 20);
      if (u16(at + 12) != 32 || !(flags & 1)) return void(error = "not a compressed 32-bpp strip");
      at += 26;
      if (at + body > d.size()) return void(error = "short stream");
      BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(
          PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA, w, h);
      std::vector<std::uint8_t> out(size_t(w) * h * 4);
      bool ok = planar_decompress(ctx, d.data() + at, body, w, h, out.data(), PIXEL_FORMAT_BGRX32,
                                  w * 4, 0, 0, w, h, TRUE);
      freerdp_bitmap_planar_context_free(ctx);
      if (!ok) return void(error = "planar_decompress refused a strip");
      for (std::uint32_t y = top; y <= bottom && y < height; ++y)
        for (std::uint32_t x = left; x <= right && x < width; ++x)
          for (int c = 0; c < 3; ++c)
            bgrx[(size_t(y) * width + x) * 4 + c] = out[(size_t(y - top) * w + (x - left)) * 4 + c];
      at += body;
      ++strips;
    }
  }
  bool equals(const std::vector<std::uint8_t>& want_bgrx) const {
    for (size_t i = 0; i < bgrx.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        if (bgrx[i + c] != want_bgrx[i + c]) return false;
    return true;
  }
};

// Reads bitmap updates into the canvas until it equals `want` (or time runs out).
asio::awaitable<bool> read_until_shown(ScriptClient& c, Canvas& canvas,
                                       const std::vector<std::uint8_t>& want) {
  core::FastPathReassembler joiner;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && canvas.error.empty()) {
    auto p = co_await c.read_pdu(1s);
    if (!p) continue;
    if ((*p)[0] == 0x03) continue;
    auto ups = core::decode_fastpath_output(*p);
    if (!ups) co_return false;
    for (const auto& u : *ups) {
      auto done = joiner.push(u);
      if (!done || !*done || (*done)->code != 0x1) continue;
      canvas.draw((*done)->data);
    }
    if (canvas.equals(want)) co_return true;
  }
  co_return false;
}

TEST(PlainBitmapClient, LibfreerdpPlanarDecoderShowsTheDesktopExactly) {
  // An odd width: strips are padded to a multiple of 4 and drawn at the real width.
  const tessel::DesktopSize size{150, 77};
  ScriptedSession s(size);
  auto res = s.result();
  res.capabilities = client_caps(size);
  std::erase_if(res.capabilities, [](const core::CapabilitySet& c) {
    return std::holds_alternative<core::SurfaceCommandsCapability>(c);
  });
  Canvas canvas{size.width,
                size.height,
                std::vector<std::uint8_t>(size_t(size.width) * size.height * 4, 0),
                0,
                {}};
  // The stand-in desktop is mid-grey; then a pattern over the right part.
  std::vector<std::uint8_t> grey(size_t(size.width) * size.height * 4, 0x80);
  std::vector<std::uint8_t> changed = grey;
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 70; x < size.width; ++x) {
      auto* p = changed.data() + (size_t(y) * size.width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = ((x / 3 + y / 5) % 2) ? 0xF0 : 0x10;
      p[2] = static_cast<std::uint8_t>(y * 3);
    }
  bool first = false, second = false;
  size_t strips_first = 0;
  auto r = s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        first = co_await read_until_shown(c, canvas, grey);
        strips_first = canvas.strips;
        s.display->push(tessel::BitmapUpdate::from_bytes(0, 0, size.width, size.height,
                                                         tessel::PixelFormat::BgrX32,
                                                         size_t(size.width) * 4, changed));
        second = co_await read_until_shown(c, canvas, changed);
      },
      std::move(res));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(canvas.error.empty()) << canvas.error;
  EXPECT_TRUE(first) << "the first frame was not shown exactly";
  EXPECT_TRUE(second) << "the changed frame was not shown exactly";
  EXPECT_GT(canvas.strips, strips_first) << "the change came as bitmap strips";
}

}  // namespace
