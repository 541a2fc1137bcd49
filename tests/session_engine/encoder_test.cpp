// The bitmap-path encoder: codec choice, 64 x 64 tile diffs, the request-size split, raw surface
// bits, fast-path fragmentation and the framebuffer copy.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/runtime/engine.hpp"
#include "server/rdp/server/encoder/update_encoder.hpp"

namespace {

using namespace tessel;
namespace core = rdp::core;

BitmapUpdate solid(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                   std::uint8_t v) {
  return BitmapUpdate::from_bytes(x, y, w, h, PixelFormat::BgrA32, size_t(w) * 4,
                                  base::Bytes(size_t(w) * 4 * h, v));
}

void set_pixel(BitmapUpdate& b, size_t x, size_t y, std::uint8_t v) {
  (*b.buffer)[y * b.stride + x * 4] = v;
}

// All items of one update, run to the end on an engine.
std::vector<base::Result<UpdateFragmenter>> drain(UpdateEncoder& enc, DisplayUpdate u) {
  std::vector<base::Result<UpdateFragmenter>> out;
  runtime::Engine engine;
  asio::co_spawn(
      engine.context(),
      [&]() -> asio::awaitable<void> {
        auto it = enc.update(std::move(u));
        while (auto item = co_await it.next()) out.push_back(std::move(*item));
      },
      asio::detached);
  engine.run();
  return out;
}

UpdateEncoder raw_encoder(DesktopSize size, std::uint32_t max_request = 8'388'608) {
  auto e = UpdateEncoder::create(size, kSurfCmdsSetSurfaceBits, {}, max_request);
  EXPECT_TRUE(e);
  return std::move(*e);
}

TEST(CodecChoice, SurfaceCommandsDecideThePath) {
  UpdateEncoderCodecs all;
  all.qoi = 1;
  all.qoiz = 2;
  all.nscodec = UpdateEncoderCodecs::NsCodec{3, 3};
  all.remotefx = UpdateEncoderCodecs::RemoteFx{RfxEntropy::Rlgr3, 4};
  EXPECT_EQ(wanted_codec(0, all), CodecWanted::Bitmap);
  EXPECT_EQ(wanted_codec(kSurfCmdsSetSurfaceBits, all), CodecWanted::Qoiz);
  UpdateEncoderCodecs qoi_rfx;
  qoi_rfx.qoi = 1;
  qoi_rfx.remotefx = all.remotefx;
  EXPECT_EQ(wanted_codec(kSurfCmdsSetSurfaceBits, qoi_rfx), CodecWanted::Qoi);
  UpdateEncoderCodecs rfx_ns;
  rfx_ns.remotefx = all.remotefx;
  rfx_ns.nscodec = all.nscodec;
  EXPECT_EQ(wanted_codec(kSurfCmdsSetSurfaceBits, rfx_ns), CodecWanted::RemoteFx);
  UpdateEncoderCodecs ns;
  ns.nscodec = all.nscodec;
  EXPECT_EQ(wanted_codec(kSurfCmdsSetSurfaceBits, ns), CodecWanted::NsCodec);
  EXPECT_EQ(wanted_codec(kSurfCmdsSetSurfaceBits, {}), CodecWanted::None);
}

// A picture with some structure (so every codec has runs and edges to code).
BitmapUpdate pattern(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                     size_t stride_pad = 0) {
  size_t stride = size_t(w) * 4 + stride_pad;
  base::Bytes px(stride * h, 0);
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) {
      auto* p = px.data() + r * stride + c * 4;
      bool ink = ((r / 3) + (c / 5)) % 4 == 0;
      p[0] = ink ? 0x10 : static_cast<std::uint8_t>(c * 3);
      p[1] = ink ? 0x20 : static_cast<std::uint8_t>(r * 5);
      p[2] = ink ? 0x30 : 0xC0;
      p[3] = 0xFF;
    }
  return BitmapUpdate::from_bytes(x, y, w, h, PixelFormat::BgrA32, stride, std::move(px));
}

codecs::PixelView view_of_update(const BitmapUpdate& b) {
  return codecs::PixelView{b.data().data(), b.width, b.height, b.stride, codecs::kBgra};
}

// Every codec the capabilities can choose is built, and its rectangles arrive framed as the
// connection expects: a surface-bits command with the negotiated codec id around exactly what
// the codec library produces, or (without surface commands) a plain bitmap update.
TEST(CodecChoice, EveryChosenCodecIsBuiltAndFramed) {
  UpdateEncoderCodecs qoiz, qoi, rfx, ns, all;
  qoiz.qoiz = 0x0B;
  qoi.qoi = 0x0A;
  rfx.remotefx = UpdateEncoderCodecs::RemoteFx{RfxEntropy::Rlgr3, 0x03};
  ns.nscodec = UpdateEncoderCodecs::NsCodec{0x01, 3};
  all = qoiz;
  all.qoi = qoi.qoi;
  all.remotefx = rfx.remotefx;
  all.nscodec = ns.nscodec;
  struct Case {
    std::uint32_t surface_flags;
    UpdateEncoderCodecs codecs;
    CodecWanted want;
    std::uint8_t codec_id;
  };
  const Case cases[] = {
      {0, all, CodecWanted::Bitmap, 0},
      {kSurfCmdsSetSurfaceBits, all, CodecWanted::Qoiz, 0x0B},
      {kSurfCmdsSetSurfaceBits, qoi, CodecWanted::Qoi, 0x0A},
      {kSurfCmdsSetSurfaceBits, rfx, CodecWanted::RemoteFx, 0x03},
      {kSurfCmdsSetSurfaceBits, ns, CodecWanted::NsCodec, 0x01},
      {kSurfCmdsSetSurfaceBits, {}, CodecWanted::None, 0},
  };
  // Odd sizes and a stride wider than the row: the codecs read the rectangle, not the buffer.
  const BitmapUpdate pictures[] = {pattern(0, 0, 100, 70), pattern(3, 5, 63, 65, 12),
                                   pattern(1, 1, 1, 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(codec_name(c.want)));
    auto enc = UpdateEncoder::create({128, 128}, c.surface_flags, c.codecs, 1 << 20);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->codec(), c.want);
    EXPECT_TRUE(enc->sends_bitmaps());
    // What the codec library makes of the same rectangles, with state of its own.
    codecs::planar::PlanarEncoder planar;
    codecs::RfxEncoder rfx_enc(codecs::RlgrMode::rlgr3, 128, 128);
    codecs::NsCodecEncoder ns_enc(3);
    auto qoiz_enc = codecs::QoizEncoder::create();
    ASSERT_TRUE(qoiz_enc);
    for (const auto& pic : pictures) {
      auto items = drain(*enc, pic);
      ASSERT_EQ(items.size(), 1u);
      ASSERT_TRUE(items[0]) << items[0].error().message();
      const auto& data = items[0]->data();
      auto view = view_of_update(pic);
      if (c.want == CodecWanted::Bitmap) {
        EXPECT_EQ(items[0]->code(), 0x1);
        base::Bytes want;
        codecs::planar::Image img{view.data, view.stride, pic.width, pic.height,
                                  codecs::planar::kBgra};
        ASSERT_TRUE(planar.encode_bitmap_update(img, pic.x, pic.y, want));
        EXPECT_EQ(data, want);
        continue;
      }
      EXPECT_EQ(items[0]->code(), 0x4);
      auto cmds = core::decode_surface_commands(data);
      ASSERT_TRUE(cmds);
      ASSERT_EQ(cmds->size(), 1u);
      auto& sb = std::get<core::SurfaceBitsCommand>((*cmds)[0]);
      EXPECT_EQ(sb.dest_left, pic.x);
      EXPECT_EQ(sb.dest_top, pic.y);
      EXPECT_EQ(sb.dest_right, pic.x + pic.width);
      EXPECT_EQ(sb.dest_bottom, pic.y + pic.height);
      EXPECT_EQ(data[13], c.codec_id);
      std::vector<std::uint8_t> got(data.begin() + 22, data.end());
      codecs::OutputBuffer want;
      switch (c.want) {
        case CodecWanted::Qoiz:
          ASSERT_TRUE((*qoiz_enc)->encode(view, want));
          break;
        case CodecWanted::Qoi:
          ASSERT_TRUE(codecs::qoi_encode(view, want));
          break;
        case CodecWanted::RemoteFx:
          ASSERT_TRUE(rfx_enc.encode(view, want));
          break;
        case CodecWanted::NsCodec:
          ASSERT_TRUE(ns_enc.encode(view, want));
          break;
        default: {
          // Raw: the rows bottom-up, width × 4 bytes each.
          for (std::uint32_t r = pic.height; r-- > 0;)
            want.append(view.row(r), size_t(pic.width) * 4);
          break;
        }
      }
      EXPECT_EQ(got, std::vector<std::uint8_t>(want.bytes().begin(), want.bytes().end()));
    }
  }
}

TEST(CodecChoice, PlainBitmapPathStillSendsPointers) {
  auto without = UpdateEncoder::create({64, 64}, 0, {}, 1 << 20);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->codec(), CodecWanted::Bitmap);
  auto items = drain(*without, solid(0, 0, 64, 64, 1));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->code(), 0x1);
  EXPECT_TRUE(drain(*without, solid(0, 0, 64, 64, 1)).empty()) << "unchanged frame";
  EXPECT_EQ(drain(*without, HidePointer{}).size(), 1u);
}

TEST(CodecChoice, RemoteFxFollowsTheDesktopSize) {
  UpdateEncoderCodecs rfx;
  rfx.remotefx = UpdateEncoderCodecs::RemoteFx{RfxEntropy::Rlgr1, 4};
  auto enc = UpdateEncoder::create({64, 64}, kSurfCmdsSetSurfaceBits, rfx, 1 << 20);
  ASSERT_TRUE(enc);
  enc->set_desktop_size({200, 100});
  auto items = drain(*enc, solid(0, 0, 200, 100, 9));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  codecs::RfxEncoder want_enc(codecs::RlgrMode::rlgr1, 200, 100);
  codecs::OutputBuffer want;
  auto pic = solid(0, 0, 200, 100, 9);
  ASSERT_TRUE(want_enc.encode(view_of_update(pic), want));
  const auto& data = items[0]->data();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 22, data.end()),
            std::vector<std::uint8_t>(want.bytes().begin(), want.bytes().end()));
}

TEST(Diffs, TilesMergeAsTheyShould) {
  Framebuffer fb = Framebuffer::from_bitmap(solid(0, 0, 128, 128, 0));
  auto two = solid(0, 0, 128, 128, 0);
  set_pixel(two, 70, 10, 9);
  set_pixel(two, 10, 70, 9);
  EXPECT_EQ(bitmap_diffs(&fb, two), (std::vector<DiffRect>{{64, 0, 64, 64}, {0, 64, 64, 64}}));
  EXPECT_EQ(bitmap_diffs(&fb, solid(0, 0, 128, 128, 1)), (std::vector<DiffRect>{{0, 0, 128, 128}}));
  EXPECT_EQ(bitmap_diffs(&fb, solid(0, 0, 100, 70, 1)), (std::vector<DiffRect>{{0, 0, 100, 70}}));
  EXPECT_TRUE(bitmap_diffs(&fb, solid(0, 0, 128, 128, 0)).empty());
  EXPECT_TRUE(bitmap_diffs(&fb, solid(128, 0, 8, 8, 1)).empty());
  EXPECT_EQ(bitmap_diffs(nullptr, solid(3, 4, 10, 20, 1)), (std::vector<DiffRect>{{0, 0, 10, 20}}));
}

TEST(Diffs, SplitToRequestSize) {
  std::vector<DiffRect> r{{0, 0, 1920, 64}};
  split_to_request_size(r, 65536);
  ASSERT_EQ(r.size(), 8u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], (DiffRect{0, i * 8, 1920, 8}));
  std::vector<DiffRect> row{{0, 0, 1000, 1}, {5, 5, 2, 2}};
  split_to_request_size(row, 1000);  // 250 pixels per piece
  EXPECT_EQ(
      row,
      (std::vector<DiffRect>{
          {0, 0, 250, 1}, {250, 0, 250, 1}, {500, 0, 250, 1}, {750, 0, 250, 1}, {5, 5, 2, 2}}));
}

TEST(RawSurfaceBits, RowsBottomUpInASetSurfaceBitsCommand) {
  base::Bytes px(16 * 2);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i);
  // A 4 x 2 rectangle cut from a wider bitmap (stride 16 holds exactly 4 pixels; check a
  // wider stride too).
  for (size_t stride : {size_t(16), size_t(24)}) {
    base::Bytes buf(stride * 2, 0xEE);
    for (size_t y = 0; y < 2; ++y) std::copy_n(px.begin() + y * 16, 16, buf.begin() + y * stride);
    auto bm = BitmapUpdate::from_bytes(10, 20, 4, 2, PixelFormat::BgrX32, stride, buf);
    auto f = NoneHandler{}.handle(bm, {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code(), 0x4);
    ASSERT_EQ(f->size(), 54u);
    auto cmds = core::decode_surface_commands(f->data());
    ASSERT_TRUE(cmds);
    auto& sb = std::get<core::SurfaceBitsCommand>((*cmds)[0]);
    EXPECT_FALSE(sb.stream);
    EXPECT_EQ(sb.dest_left, 10);
    EXPECT_EQ(sb.dest_top, 20);
    EXPECT_EQ(sb.dest_right, 14);
    EXPECT_EQ(sb.dest_bottom, 22);
    EXPECT_EQ(sb.bitmap.codec_id, 0);
    EXPECT_EQ(sb.bitmap.bpp, 32);
    base::Bytes want(px.begin() + 16, px.end());
    want.insert(want.end(), px.begin(), px.begin() + 16);
    EXPECT_EQ(sb.bitmap.data, want);
  }
}

TEST(Fragmenter, CutsAtTheFragmentLimit) {
  struct Case {
    size_t len;
    std::vector<core::Fragmentation> frags;
    std::vector<size_t> sizes;
  };
  using F = core::Fragmentation;
  std::vector<Case> cases = {{0, {F::Single}, {0}},
                             {16374, {F::Single}, {16374}},
                             {16375, {F::First, F::Last}, {16374, 1}},
                             {40000, {F::First, F::Next, F::Last}, {16374, 16374, 7252}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    base::Bytes data(c.len);
    for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    UpdateFragmenter f(0x4, data);
    base::Bytes buf(std::min(c.len, size_t(16374)) + 6);
    std::vector<F> frags;
    std::vector<size_t> sizes;
    core::FastPathReassembler joiner;
    base::Bytes joined;
    while (auto n = f.next(buf)) {
      auto ups = core::decode_fastpath_output(base::ByteView(buf.data(), *n));
      ASSERT_TRUE(ups);
      ASSERT_EQ(ups->size(), 1u);
      frags.push_back((*ups)[0].fragmentation);
      sizes.push_back((*ups)[0].data.size());
      auto done = joiner.push((*ups)[0]);
      ASSERT_TRUE(done);
      if (*done) joined.assign((*done)->data.begin(), (*done)->data.end());
    }
    EXPECT_EQ(frags, c.frags);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, data);
  }
  // A buffer too small stops the fragmenter quietly.
  UpdateFragmenter small(0x4, base::Bytes(100));
  base::Bytes tiny(50);
  EXPECT_FALSE(small.next(tiny));
}

TEST(Encoder, FirstFullFrameThenOnlyChangesThenNothing) {
  auto enc = raw_encoder({128, 128});
  auto first = drain(enc, solid(0, 0, 128, 128, 0));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(enc.framebuffer());
  EXPECT_TRUE(drain(enc, solid(0, 0, 128, 128, 0)).empty()) << "an identical frame sends nothing";
  auto changed = solid(0, 0, 128, 128, 0);
  set_pixel(changed, 70, 10, 5);
  auto items = drain(enc, changed);
  ASSERT_EQ(items.size(), 1u);
  auto cmds = core::decode_surface_commands((*items[0]).data());
  ASSERT_TRUE(cmds);
  auto& sb = std::get<core::SurfaceBitsCommand>((*cmds)[0]);
  EXPECT_EQ(sb.dest_left, 64);
  EXPECT_EQ(sb.dest_top, 0);
  EXPECT_EQ(sb.dest_right, 128);
  EXPECT_EQ(sb.dest_bottom, 64);
  // The framebuffer took the change: sending it again yields nothing.
  EXPECT_TRUE(drain(enc, changed).empty());
}

TEST(Encoder, PartialBitmapBeforeAFullOneLeavesNoCopy) {
  auto enc = raw_encoder({128, 128});
  EXPECT_EQ(drain(enc, solid(8, 8, 32, 32, 1)).size(), 1u);
  EXPECT_FALSE(enc.framebuffer());
  EXPECT_EQ(drain(enc, solid(8, 8, 32, 32, 1)).size(), 1u);
}

TEST(Encoder, BitmapBeyondTheDesktopIsDropped) {
  auto enc = raw_encoder({128, 128});
  EXPECT_TRUE(drain(enc, solid(100, 0, 29, 10, 1)).empty());
  EXPECT_EQ(drain(enc, solid(100, 0, 28, 10, 1)).size(), 1u);
}

TEST(Encoder, LargeAreaIsSplitToTheRequestSize) {
  auto enc = raw_encoder({1920, 64}, 65536);
  auto items = drain(enc, solid(0, 0, 1920, 64, 3));
  ASSERT_EQ(items.size(), 8u);
  for (auto& i : items) {
    ASSERT_TRUE(i);
    EXPECT_EQ(i->size(), 22u + 1920 * 4 * 8);
  }
}

TEST(Encoder, PointerUpdates) {
  auto enc = raw_encoder({64, 64});
  struct Case {
    DisplayUpdate u;
    std::uint8_t code;
    size_t size;
  };
  ColorPointer cp{1, 2, 2, 0, 0, base::Bytes(2 * 2 / 8 + 2, 0), base::Bytes(2 * 2 * 3 + 2, 0)};
  RgbaPointer rp{2, 2, 2, 1, 1, base::Bytes(16, 0xFF)};
  std::vector<Case> cases = {{PointerPosition{5, 6}, 0x8, 4},
                             {HidePointer{}, 0x5, 0},
                             {DefaultPointer{}, 0x6, 0},
                             {CachedPointer{3}, 0xA, 2},
                             {rp, 0xB, 0}};
  for (auto& c : cases) {
    auto items = drain(enc, c.u);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0]) << items[0].error().to_string();
    EXPECT_EQ(items[0]->code(), c.code);
    if (c.code != 0xB) {
      EXPECT_EQ(items[0]->size(), c.size);
    }
  }
  auto items = drain(enc, cp);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0] ? items[0]->code() : 0, 0x9);
  EXPECT_TRUE(drain(enc, DesktopSize{10, 10}).empty());
}

// A cursor arrives as straight RGBA, top row first; the 32-bpp XOR mask of the pointer PDU is
// BGRA with its rows bottom-up.
TEST(Encoder, RgbaPointerMaskIsBottomUpBgra) {
  auto enc = raw_encoder({64, 64});
  // 2 x 2: top row red, green; bottom row blue, half-transparent white.
  RgbaPointer rp{
      1, 2,
      2, 1,
      0, base::Bytes{0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}};
  auto items = drain(enc, rp);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  auto u = core::decode_new_pointer((*items[0]).data());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->xor_bpp, 32);
  EXPECT_EQ(u->color.hot_x, 1);
  EXPECT_EQ(u->color.xor_mask, (base::Bytes{0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0xFF,
                                            0xFF, 0, 0xFF, 0, 0xFF}));
  // A shape whose pixels do not cover it is refused rather than read past.
  RgbaPointer short_rp{1, 4, 4, 0, 0, base::Bytes(8, 0)};
  auto bad = drain(enc, short_rp);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(bad[0]);
}

// A sprite above 96 x 96 goes whole (Large Pointer update) only to a client that announced
// 384 x 384 large pointers; otherwise it is shrunk to fit 96 x 96 with its hot spot.
TEST(Encoder, LargePointerOnlyForClientsThatAnnouncedIt) {
  struct Case {
    std::uint16_t w, h, hot_x, hot_y, flags;
    std::uint8_t code;
    std::uint16_t out_w, out_h, out_hot_x, out_hot_y;
  };
  const Case cases[] = {
      {120, 100, 119, 50, 0, 0xB, 96, 80, 95, 40},    // no capability: shrunk
      {120, 100, 119, 50, 0x1, 0xB, 96, 80, 95, 40},  // 96 x 96 only: shrunk
      {120, 100, 119, 50, 0x3, 0xC, 120, 100, 119, 50}, {100, 127, 0, 126, 0, 0xB, 75, 96, 0, 95},
      {96, 96, 10, 20, 0, 0xB, 96, 96, 10, 20},  // at the limit: as it is
      {96, 96, 10, 20, 0x2, 0xB, 96, 96, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " flags " << c.flags);
    auto enc = raw_encoder({64, 64});
    enc.set_large_pointer_flags(c.flags);
    // Left half opaque red, right half transparent.
    base::Bytes px(size_t(c.w) * c.h * 4);
    for (size_t y = 0; y < c.h; ++y)
      for (size_t x = 0; x < c.w; ++x) {
        std::uint8_t* p = &px[(y * c.w + x) * 4];
        if (x < c.w / 2u) p[0] = 0xFF, p[3] = 0xFF;
      }
    auto items = drain(enc, RgbaPointer{3, c.w, c.h, c.hot_x, c.hot_y, px});
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0]);
    ASSERT_EQ((*items[0]).code(), c.code);
    std::uint16_t w = 0, h = 0, hx = 0, hy = 0;
    base::Bytes mask;
    if (c.code == 0xC) {
      auto u = core::decode_large_pointer((*items[0]).data());
      ASSERT_TRUE(u);
      w = u->width, h = u->height, hx = u->hot_x, hy = u->hot_y, mask = u->xor_mask;
      EXPECT_EQ(u->cache_index, 3);
    } else {
      auto u = core::decode_new_pointer((*items[0]).data());
      ASSERT_TRUE(u);
      w = u->color.width, h = u->color.height, hx = u->color.hot_x, hy = u->color.hot_y,
      mask = u->color.xor_mask;
      EXPECT_EQ(u->color.cache_index, 3);
    }
    EXPECT_EQ(w, c.out_w);
    EXPECT_EQ(h, c.out_h);
    EXPECT_EQ(hx, c.out_hot_x);
    EXPECT_EQ(hy, c.out_hot_y);
    ASSERT_EQ(mask.size(), size_t(w) * h * 4);
    // The shape survives the shrink: the first column is red (BGRA), the last transparent.
    EXPECT_EQ(mask[2], 0xFF);
    EXPECT_EQ(mask[3], 0xFF);
    EXPECT_EQ(mask[(size_t(w) - 1) * 4 + 3], 0);
  }
}

}  // namespace
