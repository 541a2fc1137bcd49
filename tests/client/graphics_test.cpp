// The client's picture path: PNG and WebP images of rectangles and pointers (decoded back with
// libspng and libwebp), frame pacing with a parent that withholds "ack", and the desktop image
// updated from bitmap updates and surface bits produced by libfreerdp2's encoders.
#include "client/src/graphics.hpp"

#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <utility>

#include "client/src/connector.hpp"
#include "client/src/frame_pacing.hpp"
#include "client/src/png.hpp"
#include "common/base/base64.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "tests/client/frame_compositor.hpp"
#include "tests/support/freerdp_codecs.hpp"
#include "tests/support/test_images.hpp"

namespace kx_rdp {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
using kx_rdp_test::decode_image;

png::DesktopImage pattern(std::uint16_t w, std::uint16_t h) {
  png::DesktopImage img;
  img.reset(w, h);
  for (size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7 + i / 97) & 0xFF);
  return img;
}

std::vector<std::uint8_t> unbase64(const std::string& s) {
  auto d = base::base64_decode(s);
  EXPECT_TRUE(d);
  return d ? *d : std::vector<std::uint8_t>{};
}

// ---- PNG and WebP -----------------------------------------------------------------------------

TEST(FrameImages, WholeImageRoundTripsExactlyInPngAndWebp) {
  auto img = pattern(97, 61);
  for (bool webp : {false, true}) {
    auto text = png::rect_image_base64(img, 0, 0, 97, 61, webp);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size() % 4, 0u);
    auto file = unbase64(*text);
    if (webp) {
      ASSERT_GE(file.size(), 16u);
      EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
      EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "WEBP");
      EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L");
    }
    auto back = decode_image(file, webp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->px, img.data);
  }
}

// Rectangles cut from a picture of noise (which does not compress, so the encoder's output
// outgrows the room it starts with) and from a smooth pattern: whole-width bands, which are
// encoded straight from the image's rows, and narrower rectangles, which are copied out first,
// all decode back to exactly the pixels of the rectangle.
TEST(FrameImages, RectanglesOfNoiseAndPatternRoundTripExactly) {
  png::DesktopImage noise;
  noise.reset(1024, 768);
  std::mt19937 rng(7);
  // Opaque, as every desktop pixel is.
  for (size_t i = 0; i < noise.data.size(); ++i)
    noise.data[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
  const png::DesktopImage smooth = pattern(1024, 768);
  struct Case {
    const char* what;
    std::uint16_t l, t, w, h;
  } cases[] = {{"whole image", 0, 0, 1024, 768},
               {"whole-width band", 0, 100, 1024, 300},
               {"last row", 0, 767, 1024, 1},
               {"narrower rectangle", 3, 5, 700, 400},
               {"right edge", 1000, 700, 24, 68}};
  for (const png::DesktopImage* img : {&std::as_const(noise), &smooth}) {
    for (const auto& c : cases) {
      for (bool webp : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (img == &noise ? " of noise" : " of the pattern") +
                     (webp ? " (WebP)" : " (PNG)"));
        auto text = png::rect_image_base64(*img, c.l, c.t, c.w, c.h, webp);
        ASSERT_TRUE(text);
        auto back = decode_image(unbase64(*text), webp);
        ASSERT_TRUE(back);
        base::Bytes want;
        for (std::uint32_t r = 0; r < c.h; ++r) {
          const auto from = img->data.begin() + ((c.t + r) * 1024 + c.l) * 4;
          want.insert(want.end(), from, from + c.w * 4);
        }
        EXPECT_TRUE(back->px == want);
      }
    }
  }
}

TEST(FrameImages, PngHasOnlyHeaderDataAndEndWithSubFilterRows) {
  auto img = pattern(5, 3);
  auto file = png::encode_png(5, 3, img.data);
  ASSERT_TRUE(file);
  // Chunk types in order.
  std::vector<std::string> types;
  for (size_t at = 8; at + 8 <= file->size();) {
    const size_t len = (size_t((*file)[at]) << 24) | ((*file)[at + 1] << 16) |
                       ((*file)[at + 2] << 8) | (*file)[at + 3];
    types.emplace_back(file->begin() + at + 4, file->begin() + at + 8);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ((*file)[8 + 8 + 8], 8);  // bit depth
  EXPECT_EQ((*file)[8 + 8 + 9], 6);  // RGBA
}

TEST(FrameImages, BottomRightPixelAndBadInput) {
  auto img = pattern(40, 30);
  auto text = png::rect_image_base64(img, 39, 29, 1, 1, false);
  ASSERT_TRUE(text);
  auto back = decode_image(unbase64(*text), false);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->px.size(), 4u);
  EXPECT_TRUE(std::equal(back->px.begin(), back->px.end(), img.data.end() - 4));
  struct Case {
    std::uint16_t l, t, w, h;
    bool webp;
  } bad[] = {{39, 29, 2, 1, false}, {0, 0, 0, 5, false}, {0, 0, 0, 5, true}, {40, 0, 1, 1, true}};
  for (auto c : bad) EXPECT_FALSE(png::rect_image_base64(img, c.l, c.t, c.w, c.h, c.webp));
  EXPECT_FALSE(png::encode_png(0, 1, {}));
  EXPECT_FALSE(png::encode_png(2, 2, base::Bytes(15)));
}

TEST(PointerImages, PremultiplicationIsUndone) {
  struct Case {
    std::array<std::uint8_t, 4> in, out;
  } cases[] = {{{64, 32, 0, 128}, {127, 63, 0, 128}},
               {{200, 0, 0, 100}, {255, 0, 0, 100}},
               {{9, 8, 7, 0}, {9, 8, 7, 0}},
               {{9, 8, 7, 255}, {9, 8, 7, 255}}};
  for (const auto& c : cases) {
    auto text = png::pointer_png_base64(1, 1, base::ByteView(c.in.data(), 4));
    ASSERT_TRUE(text);
    auto back = decode_image(unbase64(*text), false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->px, std::vector<std::uint8_t>(c.out.begin(), c.out.end()));
  }
  EXPECT_FALSE(png::pointer_png_base64(2, 2, base::Bytes(15)));
  EXPECT_FALSE(png::pointer_png_base64(2, 2, base::Bytes(12)));
}

// ---- pacing -----------------------------------------------------------------------------------

// Captures the event lines written while it lives.
class Events {
 public:
  Events() : f_(std::tmpfile()), old_(protocol::set_output_fd(fileno(f_))) {}
  ~Events() {
    protocol::set_output_fd(old_);
    std::fclose(f_);
  }
  std::vector<std::string> lines() {
    protocol::flush_output();
    std::vector<std::string> out;
    std::string all;
    char buf[65536];
    std::rewind(f_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) all.append(buf, n);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

 private:
  std::FILE* f_;
  int old_;
};

nlohmann::json frame_of(const std::string& line) { return nlohmann::json::parse(line); }

TEST(FramePacing, TwoFramesInFlightThenForcedFlushWithTheUnionOfChanges) {
  auto img = pattern(200, 100);
  Events ev;
  std::optional<session::DirtyRect> dirty;
  std::uint32_t unacked = 0;
  const auto t0 = session::PacingClock::now();
  auto last = t0;
  auto flush = [&](auto at) {
    ASSERT_TRUE(session::flush_dirty(img, false, dirty, unacked, last, at));
  };
  session::add_dirty(dirty, {10, 10, 19, 19});
  flush(t0);
  session::add_dirty(dirty, {0, 0, 0, 0});
  flush(t0 + 100ms);
  EXPECT_EQ(unacked, 2u);
  // No ack: changes gather and nothing is sent for under 3 whole seconds (2.9 s included).
  session::add_dirty(dirty, {50, 60, 59, 69});
  session::add_dirty(dirty, {30, 5, 40, 7});
  session::add_dirty(dirty, {120, 90, 300, 300});  // past the edge: clipped
  flush(t0 + 1s);
  flush(t0 + 100ms + 2900ms);
  EXPECT_EQ(ev.lines().size(), 2u);
  flush(t0 + 100ms + 3s);
  auto lines = ev.lines();
  ASSERT_EQ(lines.size(), 3u);
  auto f = frame_of(lines[2]);
  EXPECT_EQ(f["x"], 30);
  EXPECT_EQ(f["y"], 5);
  EXPECT_EQ(f["w"], 170);  // 30..199
  EXPECT_EQ(f["h"], 95);   // 5..99
  EXPECT_EQ(f["fmt"], "png");
  EXPECT_EQ(unacked, 1u);
  // The frame holds exactly those pixels.
  auto back = decode_image(unbase64(f["png"]), false);
  ASSERT_TRUE(back);
  for (int r = 0; r < 95; ++r)
    ASSERT_TRUE(std::equal(back->px.begin() + r * 170 * 4, back->px.begin() + (r + 1) * 170 * 4,
                           img.data.begin() + ((5 + r) * 200 + 30) * 4));
  EXPECT_FALSE(dirty);
}

TEST(FramePacing, InvertedOrOutsideRectanglesAreDropped) {
  auto img = pattern(20, 20);
  Events ev;
  std::uint32_t unacked = 0;
  auto last = session::PacingClock::now();
  for (session::DirtyRect r : {session::DirtyRect{5, 5, 4, 9}, session::DirtyRect{20, 0, 25, 5},
                               session::DirtyRect{0, 20, 5, 25}}) {
    std::optional<session::DirtyRect> dirty = r;
    ASSERT_TRUE(session::flush_dirty(img, true, dirty, unacked, last, last));
    EXPECT_FALSE(dirty);
  }
  EXPECT_TRUE(ev.lines().empty());
  EXPECT_EQ(unacked, 0u);
  std::optional<session::DirtyRect> dirty = session::DirtyRect{0, 0, 1, 1};
  ASSERT_TRUE(session::flush_dirty(img, true, dirty, unacked, last, last));
  ASSERT_EQ(ev.lines().size(), 1u);
  EXPECT_EQ(frame_of(ev.lines()[0])["fmt"], "webp");
}

TEST(PointerEvents, KindsAndFields) {
  struct Case {
    graphics::Output o;
    std::string line;
  } cases[] = {
      {graphics::PointerDefault{},
       R"({"event":"pointer","kind":"default","x":0,"y":0,"hot_x":0,"hot_y":0,"png":""})"},
      {graphics::PointerHidden{},
       R"({"event":"pointer","kind":"hidden","x":0,"y":0,"hot_x":0,"hot_y":0,"png":""})"},
      {graphics::PointerPosition{12, 34},
       R"({"event":"pointer","kind":"pos","x":12,"y":34,"hot_x":0,"hot_y":0,"png":""})"},
  };
  for (auto& c : cases) {
    Events ev;
    auto e = session::pointer_event(c.o);
    ASSERT_TRUE(e);
    protocol::emit(std::move(*e));
    ASSERT_EQ(ev.lines().size(), 1u);
    EXPECT_EQ(ev.lines()[0], c.line);
  }
  EXPECT_FALSE(session::pointer_event(graphics::PointerShape{2, 2, 0, 0, base::Bytes(3)}));
}

// ---- decoding ---------------------------------------------------------------------------------

// A fast-path PDU with one update.
base::Bytes fastpath(core::FastPathUpdateCode code, const base::ByteWriter& body) {
  base::ByteWriter w;
  EXPECT_TRUE(core::encode_fastpath_update(static_cast<std::uint8_t>(code),
                                           core::Fragmentation::Single,
                                           base::ByteView(body.buffer()), w));
  return w.take();
}

// RGBA of a BGRA test picture.
base::Bytes rgba_of(const test_images::Image& img) {
  base::Bytes out(static_cast<size_t>(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* s = img.px(x, y);
      std::uint8_t* d = out.data() + (static_cast<size_t>(y) * img.width + x) * 4;
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
    }
  return out;
}

// The image's w × h rectangle at (x, y) as a tight RGBA buffer.
base::Bytes crop(const png::DesktopImage& img, int x, int y, int w, int h) {
  base::Bytes out;
  for (int r = 0; r < h; ++r) {
    auto* s = img.data.data() + ((static_cast<size_t>(y) + r) * img.width + x) * 4;
    out.insert(out.end(), s, s + static_cast<size_t>(w) * 4);
  }
  return out;
}

TEST(DesktopDecoding, RemoteFxSurfaceBitsFromTheReferenceEncoder) {
  auto src = test_images::make(test_images::Content::text, 128, 64);
  // The library's encoder, its message freed here (RLGR3, BGRX input).
  RFX_CONTEXT* enc = rfx_context_new(TRUE);
  ASSERT_TRUE(rfx_context_reset(enc, 128, 64));
  enc->mode = RLGR3;
  rfx_context_set_pixel_format(enc, PIXEL_FORMAT_BGRX32);
  RFX_RECT rect{0, 0, 128, 64};
  RFX_MESSAGE* m =
      rfx_encode_message(enc, &rect, 1, src.bgra.data(), 128, 64, static_cast<UINT32>(src.stride));
  ASSERT_TRUE(m);
  wStream* st = Stream_New(nullptr, 1024);
  ASSERT_TRUE(rfx_write_message(enc, st, m));
  const std::vector<std::uint8_t> msg(Stream_Buffer(st),
                                      Stream_Buffer(st) + Stream_GetPosition(st));
  Stream_Free(st, TRUE);
  rfx_message_free(enc, m);
  rfx_context_free(enc);
  core::SurfaceBitsCommand s;
  s.dest_left = 64;
  s.dest_top = 32;
  s.dest_right = 192;
  s.dest_bottom = 96;
  s.bitmap.codec_id = kRemoteFxCodecId;
  s.bitmap.width = 128;
  s.bitmap.height = 64;
  s.bitmap.data.assign(msg.begin(), msg.end());
  base::ByteWriter body;
  core::encode_surface_command(s, body);
  graphics::Graphics g(320, 200, kRemoteFxCodecId);
  std::vector<graphics::Output> out;
  ASSERT_TRUE(g.fastpath(fastpath(core::FastPathUpdateCode::SurfaceCommands, body), out));
  ASSERT_EQ(out.size(), 1u);
  auto* c = std::get_if<graphics::Changed>(&out[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rect, (graphics::ChangedRect{64, 32, 191, 95}));
  // The same pixels as the library's own decoder gives for the message, close to the source.
  freerdp_ref::RfxDecoder ref;
  std::vector<std::uint8_t> ref_bgra;
  ASSERT_TRUE(ref.decode(msg, 128, 64, ref_bgra));
  test_images::Image ref_img{128, 64, 128 * 4, ref_bgra};
  EXPECT_EQ(crop(g.image(), 64, 32, 128, 64), rgba_of(ref_img));
  kx_rdp_test::Rgba a{128, 64, crop(g.image(), 64, 32, 128, 64)};
  kx_rdp_test::Rgba b{128, 64, rgba_of(src)};
  EXPECT_GE(kx_rdp_test::psnr(a, b), 30.0);
  for (size_t i = 3; i < g.image().data.size(); i += 4) ASSERT_EQ(g.image().data[i], 255);
  // A session that made the picture's memory resident ahead (the loop does it at its first
  // tick) keeps the image empty until the first picture, which then lands in that memory.
  graphics::Graphics prepared(320, 200, kRemoteFxCodecId);
  prepared.prepare();
  EXPECT_TRUE(prepared.image().data.empty());
  const std::uint8_t* resident = prepared.image().data.data();
  ASSERT_NE(resident, nullptr);
  std::vector<graphics::Output> again;
  ASSERT_TRUE(prepared.fastpath(fastpath(core::FastPathUpdateCode::SurfaceCommands, body), again));
  EXPECT_EQ(prepared.image().data.data(), resident);
  EXPECT_EQ(prepared.image().data, g.image().data);
}

TEST(DesktopDecoding, PlanarAndUncompressedBitmapsAreExactAndClipped) {
  auto src = test_images::make(test_images::Content::gradient, 64, 16);
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE, 64, 16);
  UINT32 size = 0;
  BYTE* planar = freerdp_bitmap_compress_planar(ctx, src.bgra.data(), PIXEL_FORMAT_BGRX32, 64, 16,
                                                static_cast<UINT32>(src.stride), nullptr, &size);
  ASSERT_TRUE(planar);
  core::BitmapUpdate u;
  core::BitmapData p;
  p.dest_left = 10, p.dest_top = 20, p.dest_right = 73, p.dest_bottom = 35;
  p.width = 64, p.height = 16, p.bits_per_pixel = 32;
  p.flags = core::kBitmapCompression | core::kNoBitmapCompressionHdr;
  p.data.assign(planar, planar + size);
  free(planar);
  freerdp_bitmap_planar_context_free(ctx);
  u.rectangles.push_back(p);
  // The same picture uncompressed at 24 bits, bottom-up, at the right edge: cut to the image.
  core::BitmapData raw;
  raw.dest_left = 280, raw.dest_top = 0, raw.dest_right = 343, raw.dest_bottom = 15;
  raw.width = 64, raw.height = 16, raw.bits_per_pixel = 24;
  for (int y = 15; y >= 0; --y)
    for (int x = 0; x < 64; ++x) raw.data.insert(raw.data.end(), src.px(x, y), src.px(x, y) + 3);
  u.rectangles.push_back(raw);
  base::ByteWriter body;
  ASSERT_TRUE(core::encode_bitmap_update(u, body));
  graphics::Graphics g(320, 200, kRemoteFxCodecId);
  std::vector<graphics::Output> out;
  ASSERT_TRUE(g.fastpath(fastpath(core::FastPathUpdateCode::Bitmap, body), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<graphics::Changed>(out[1]).rect, (graphics::ChangedRect{280, 0, 319, 15}));
  const auto expected = rgba_of(src);
  EXPECT_EQ(crop(g.image(), 10, 20, 64, 16), expected);
  auto right = crop(g.image(), 280, 0, 40, 16);
  for (int r = 0; r < 16; ++r)
    EXPECT_TRUE(std::equal(right.begin() + r * 160, right.begin() + (r + 1) * 160,
                           expected.begin() + r * 256));
}

TEST(DesktopDecoding, OversizedOrShortInputIsRefusedWithoutTouchingTheImage) {
  graphics::Graphics g(64, 64, kRemoteFxCodecId);
  png::DesktopImage blank;
  blank.reset(64, 64);
  const auto before = blank.data;
  core::SurfaceBitsCommand s;
  s.bitmap.codec_id = 0;
  s.bitmap.width = 30000;
  s.bitmap.height = 30000;
  base::ByteWriter body;
  core::encode_surface_command(s, body);
  std::vector<graphics::Output> out;
  EXPECT_FALSE(g.update(static_cast<std::uint8_t>(core::FastPathUpdateCode::SurfaceCommands),
                        base::ByteView(body.buffer()), out));
  core::BitmapUpdate u;
  core::BitmapData raw;
  raw.width = 8, raw.height = 8, raw.dest_right = 7, raw.dest_bottom = 7, raw.bits_per_pixel = 32;
  raw.data.resize(100);
  u.rectangles.push_back(raw);
  for (std::uint16_t side : {std::uint16_t{129}, std::uint16_t{30000}}) {
    core::BitmapUpdate big;
    core::BitmapData b = raw;
    b.width = side, b.height = side, b.flags = core::kBitmapCompression;
    big.rectangles.push_back(b);
    base::ByteWriter bw;
    ASSERT_TRUE(core::encode_bitmap_update(big, bw));
    EXPECT_FALSE(g.update(static_cast<std::uint8_t>(core::FastPathUpdateCode::Bitmap),
                          base::ByteView(bw.buffer()), out));
  }
  base::ByteWriter b2;
  ASSERT_TRUE(core::encode_bitmap_update(u, b2));
  EXPECT_FALSE(g.update(static_cast<std::uint8_t>(core::FastPathUpdateCode::Bitmap),
                        base::ByteView(b2.buffer()), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(g.image().data, before);
}

TEST(DesktopDecoding, PointerShapesAndTheCache) {
  // A 32-bit 2 × 2 pointer (bottom-up XOR mask), hot spot (1, 0), cached at index 5.
  core::LargePointerUpdate l;
  l.xor_bpp = 32;
  l.cache_index = 5;
  l.hot_x = 1;
  l.width = 2;
  l.height = 2;
  // Rows bottom-up, BGRA.
  l.xor_mask = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0};
  l.and_mask = {0, 0, 0, 0};
  base::ByteWriter w;
  core::encode_large_pointer(l, w);
  graphics::Graphics g(64, 64, kRemoteFxCodecId);
  std::vector<graphics::Output> out;
  ASSERT_TRUE(g.update(static_cast<std::uint8_t>(core::FastPathUpdateCode::LargePointer),
                       base::ByteView(w.buffer()), out));
  base::ByteWriter c;
  core::encode_cached_pointer({5}, c);
  ASSERT_TRUE(g.update(static_cast<std::uint8_t>(core::FastPathUpdateCode::CachedPointer),
                       base::ByteView(c.buffer()), out));
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    auto* s = std::get_if<graphics::PointerShape>(&o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hot_x, 1);
    EXPECT_EQ(s->width, 2);
    // Top row: blue, black (the bottom row of the mask); bottom row: red, green.
    EXPECT_EQ(s->pixels, (base::Bytes{0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255}));
  }
}

// The pointer drawn into the image at the edges of the desktop, with hot spots inside and far
// outside the shape: only the pixels under it change, and taking it off (hiding it, or moving
// it) gives back the picture exactly, also after a bitmap was drawn under it.
TEST(DesktopDecoding, SoftwarePointerChangesOnlyThePixelsUnderIt) {
  graphics::Graphics g(64, 48, kRemoteFxCodecId, true);
  std::vector<graphics::Output> out;
  const auto code = [](core::FastPathUpdateCode c) { return static_cast<std::uint8_t>(c); };
  // A picture to draw over: a 64 x 48 gradient (uncompressed, bottom-up BGRX).
  core::BitmapUpdate u;
  core::BitmapData b;
  b.dest_right = 63;
  b.dest_bottom = 47;
  b.width = 64;
  b.height = 48;
  for (int i = 0; i < 64 * 48; ++i)
    b.data.insert(b.data.end(), {std::uint8_t(i), std::uint8_t(i >> 3), std::uint8_t(i >> 6), 0});
  u.rectangles.push_back(b);
  base::ByteWriter bw;
  ASSERT_TRUE(core::encode_bitmap_update(u, bw));
  ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::Bitmap), base::ByteView(bw.buffer()), out));
  const base::Bytes picture = g.image().data;
  struct Case {
    std::uint16_t w, h, hot_x, hot_y, x, y;
  };
  const Case cases[] = {{8, 8, 0, 0, 0, 0},      {8, 8, 0, 0, 60, 44},   {8, 8, 7, 7, 0, 0},
                        {32, 32, 31, 0, 63, 47}, {8, 8, 300, 300, 5, 5}, {8, 8, 0, 0, 65535, 65535},
                        {96, 96, 10, 10, 20, 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " at " + std::to_string(k.x) +
                 "," + std::to_string(k.y));
    core::LargePointerUpdate l;
    l.xor_bpp = 32;
    l.width = k.w;
    l.height = k.h;
    l.hot_x = k.hot_x;
    l.hot_y = k.hot_y;
    l.xor_mask.assign(size_t(k.w) * k.h * 4, 0);
    for (size_t i = 0; i < l.xor_mask.size(); i += 4) {
      l.xor_mask[i + 2] = 255;  // opaque red
      l.xor_mask[i + 3] = 255;
    }
    l.and_mask.assign(size_t((k.w + 15) / 16 * 2) * k.h, 0);
    base::ByteWriter w;
    core::encode_large_pointer(l, w);
    ASSERT_TRUE(
        g.update(code(core::FastPathUpdateCode::LargePointer), base::ByteView(w.buffer()), out));
    g.move_pointer(k.x, k.y, out);
    // Only the pointer's pixels differ from the picture.
    const int left = int(k.x) - k.hot_x, top = int(k.y) - k.hot_y;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const bool under = x >= left && x < left + k.w && y >= top && y < top + k.h;
        const std::uint8_t* p = &g.image().data[(size_t(y) * 64 + x) * 4];
        if (under) {
          ASSERT_EQ(p[0], 255) << x << "," << y;
          ASSERT_EQ(p[1] | p[2], 0) << x << "," << y;
        } else {
          ASSERT_EQ(std::memcmp(p, &picture[(size_t(y) * 64 + x) * 4], 4), 0) << x << "," << y;
        }
      }
    // Hidden: the picture as it was.
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::PointerHidden), {}, out));
    EXPECT_EQ(g.image().data, picture);
    // Shown again and the picture redrawn under it: moving it away leaves the new picture.
    ASSERT_TRUE(
        g.update(code(core::FastPathUpdateCode::LargePointer), base::ByteView(w.buffer()), out));
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::Bitmap), base::ByteView(bw.buffer()), out));
    g.move_pointer(1000, 1000, out);
    EXPECT_EQ(g.image().data, picture);
    g.move_pointer(0, 0, out);
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::PointerHidden), {}, out));
    EXPECT_EQ(g.image().data, picture);
  }
}

// A picture of one colour (uncompressed, bottom-up BGRX) over the whole of a w x h desktop.
base::Bytes flat_bitmap(std::uint16_t w, std::uint16_t h, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b) {
  core::BitmapUpdate u;
  core::BitmapData d;
  d.dest_right = w - 1;
  d.dest_bottom = h - 1;
  d.width = w;
  d.height = h;
  for (int i = 0; i < w * h; ++i) d.data.insert(d.data.end(), {b, g, r, 0});
  u.rectangles.push_back(d);
  base::ByteWriter bw;
  EXPECT_TRUE(core::encode_bitmap_update(u, bw));
  return bw.take();
}

// A 32-bit 2 x 2 pointer of one BGRA pixel value, hot spot (0, 0).
base::Bytes flat_pointer(std::array<std::uint8_t, 4> bgra) {
  core::LargePointerUpdate l;
  l.xor_bpp = 32;
  l.width = 2;
  l.height = 2;
  for (int i = 0; i < 4; ++i) l.xor_mask.insert(l.xor_mask.end(), bgra.begin(), bgra.end());
  l.and_mask = {0, 0, 0, 0};
  base::ByteWriter w;
  core::encode_large_pointer(l, w);
  return w.take();
}

// The drawn pointer's pixels are premultiplied: each colour is the pointer's plus the picture's
// times (255 - alpha) / 255. A white pixel at alpha 128 over black is 128, not 64.
TEST(DesktopDecoding, SoftwarePointerBlendsItsPremultipliedPixels) {
  const auto code = [](core::FastPathUpdateCode c) { return static_cast<std::uint8_t>(c); };
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> pointer;  // B, G, R, A on the wire, premultiplied
    std::array<std::uint8_t, 3> picture;  // R, G, B
    std::array<std::uint8_t, 3> shown;    // R, G, B
  };
  const Case cases[] = {
      {"white at half alpha over black", {128, 128, 128, 128}, {0, 0, 0}, {128, 128, 128}},
      {"white at half alpha over white", {128, 128, 128, 128}, {255, 255, 255}, {255, 255, 255}},
      {"shadow over grey", {0, 0, 0, 64}, {200, 100, 40}, {150, 75, 30}},
      {"red edge over blue", {0, 0, 191, 191}, {0, 0, 255}, {191, 0, 64}},
      {"opaque green", {0, 255, 0, 255}, {10, 20, 30}, {0, 255, 0}},
      {"transparent", {0, 0, 0, 0}, {10, 20, 30}, {10, 20, 30}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    graphics::Graphics g(8, 8, kRemoteFxCodecId, true);
    std::vector<graphics::Output> out;
    const auto bitmap = flat_bitmap(8, 8, k.picture[0], k.picture[1], k.picture[2]);
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::Bitmap), base::ByteView(bitmap), out));
    const auto shape = flat_pointer(k.pointer);
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::LargePointer), base::ByteView(shape), out));
    g.move_pointer(3, 3, out);
    for (int y = 3; y < 5; ++y)
      for (int x = 3; x < 5; ++x) {
        const std::uint8_t* p = &g.image().data[(size_t(y) * 8 + x) * 4];
        EXPECT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}), k.shown) << x << "," << y;
      }
    const std::uint8_t* outside = &g.image().data[0];
    EXPECT_EQ((std::array<std::uint8_t, 3>{outside[0], outside[1], outside[2]}), k.picture);
  }
}

// The pointer is drawn once its position is known: from the parent's first mouse command or
// the server's first position update, whichever comes first, (0, 0) included; until then no
// pointer image sits in the top-left corner.
TEST(DesktopDecoding, SoftwarePointerWaitsForItsFirstPosition) {
  const auto code = [](core::FastPathUpdateCode c) { return static_cast<std::uint8_t>(c); };
  struct Case {
    const char* name;
    bool shape_first;  // the shape comes before the first picture
    bool from_server;  // the first position is the server's, else the parent's mouse
    std::uint16_t x, y;
  };
  const Case cases[] = {{"mouse", false, false, 5, 4},
                        {"server position", false, true, 5, 4},
                        {"mouse at the origin", false, false, 0, 0},
                        {"server position at the origin, shape first", true, true, 0, 0},
                        {"mouse, shape first", true, false, 6, 6}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    graphics::Graphics g(8, 8, kRemoteFxCodecId, true);
    std::vector<graphics::Output> out;
    const auto bitmap = flat_bitmap(8, 8, 0, 0, 255);
    const auto shape = flat_pointer({0, 0, 255, 255});  // opaque red
    const auto send_shape = [&] {
      return g.update(code(core::FastPathUpdateCode::LargePointer), base::ByteView(shape), out);
    };
    if (k.shape_first) {
      ASSERT_TRUE(send_shape());
    }
    ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::Bitmap), base::ByteView(bitmap), out));
    const base::Bytes picture = g.image().data;
    if (!k.shape_first) {
      ASSERT_TRUE(send_shape());
    }
    EXPECT_EQ(g.image().data, picture) << "a pointer drawn before its position is known";
    out.clear();
    if (k.from_server) {
      base::ByteWriter pw;
      core::encode_pointer_position(core::PointerPositionUpdate{k.x, k.y}, pw);
      ASSERT_TRUE(g.update(code(core::FastPathUpdateCode::PointerPosition),
                           base::ByteView(pw.buffer()), out));
    } else {
      g.move_pointer(k.x, k.y, out);
    }
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool under = x >= k.x && x < k.x + 2 && y >= k.y && y < k.y + 2;
        const std::uint8_t* p = &g.image().data[(size_t(y) * 8 + x) * 4];
        EXPECT_EQ(p[0], under ? 255 : 0) << x << "," << y;
        EXPECT_EQ(p[2], under ? 0 : 255) << x << "," << y;
      }
    // The drawn rectangle is reported, so the next frame carries it.
    bool reported = false;
    for (const auto& o : out)
      if (const auto* c = std::get_if<graphics::Changed>(&o))
        reported |= c->rect ==
                    graphics::ChangedRect{k.x, k.y, std::uint16_t(k.x + 1), std::uint16_t(k.y + 1)};
    EXPECT_TRUE(reported);
  }
}

}  // namespace
}  // namespace kx_rdp
