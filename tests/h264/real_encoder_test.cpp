// What the server sends through the graphics pipeline with the real encoders, decoded by
// libavcodec: H.264 for an ordinary client and HEVC for a client that asks for it (bit
// 0x40000000 of its version 8.1 capability set) — the frames travel in AVC420 commands either
// way, and the pictures must match the desktop.
#include "common/rdp/egfx/avc.hpp"
#include "common/codecs/nv12.hpp"
#include "server/src/h264/encoder.hpp"
#include "tests/h264/harness.hpp"
#include "tests/support/av_decoder.hpp"

namespace {

using namespace h264test;

struct Case {
  const char* name;
  std::uint32_t caps_flags;
  bool server_hevc;
  bool want_hevc_stream;
};

TEST(EgfxRealEncoder, DecodedPicturesMatchTheDesktop) {
  const Case cases[] = {
      {"H.264", 0x12, true, false},
      {"HEVC", 0x40000012, true, true},
      {"HEVC wish, server without HEVC", 0x40000012, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Rig::default_config();
    const int W = 320, H = 240;
    cfg.desktop_size->store((std::uint32_t(W) << 16) | H);
    cfg.h264.ceiling_bps = 8'000'000;
    Rig rig(cfg);
    // The real encoders in place of the fake one.
    rig.pipeline = std::make_shared<h::EgfxPipeline>(cfg, h::platform_encoder_factory());
    rig.pipeline->hevc = c.server_hevc;
    rig.factory = std::make_unique<h::MacGfxFactory>(rig.pipeline);
    auto [tx, rx] = tessel::create_server_event_channel();
    rig.events.emplace(std::move(rx));
    rig.factory->set_sender(std::move(tx));
    rig.connect({{tessel::kGfxCapV81, c.caps_flags}});

    test_support::AvDecoder dec(c.want_hevc_stream);
    std::vector<std::uint8_t> frame(std::size_t(W) * H * 4);
    int decoded = 0;
    double worst = 99;
    for (int n = 0; n < 10; ++n) {
      // Text-like content: dark strokes on white, moving each frame.
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          bool ink = ((x + n * 3) / 3 % 5 == 0) && (y / 10 % 2 == 0);
          std::uint8_t v = ink ? 20 : 235;
          auto* p = &frame[(std::size_t(y) * W + x) * 4];
          p[0] = v, p[1] = v, p[2] = std::uint8_t(ink ? 20 : 255), p[3] = 255;
        }
      auto r = rig.pipeline->submit_bgra(frame, std::size_t(W) * 4, false);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(*r);
      ASSERT_TRUE(rig.drained(5s));
      std::vector<std::uint8_t> y(std::size_t(W) * H), uv(std::size_t(W) * H / 2);
      codecs::bgra_to_nv12(frame.data(), std::size_t(W) * 4, W, H, y.data(), W, uv.data(), W);
      for (const auto& pdu : rig.sent(1s)) {
        if (pdu.cmd != rdp::egfx::RDPGFX_CMDID_WIRETOSURFACE_1) continue;
        ASSERT_EQ(pdu.body[2] | pdu.body[3] << 8, rdp::egfx::RDPGFX_CODECID_AVC420);
        base::ByteView bitmap(pdu.body.data() + 17, pdu.body.size() - 17);
        auto stream = rdp::egfx::decode_avc420_stream(bitmap);
        ASSERT_TRUE(stream) << stream.error().to_string();
        for (auto& pic : dec.decode(stream->bitstream)) {
          ++decoded;
          ASSERT_EQ(pic.width, W);
          ASSERT_EQ(pic.height, H);
          EXPECT_TRUE(pic.full_range);
          worst = std::min(worst, test_support::plane_psnr(pic.y.data(), W, y.data(), W, W, H));
        }
      }
      // Acknowledge what was sent, as a client does.
      (void)rig.client_sends(frame_ack(static_cast<std::uint32_t>(rig.st().last_sent_id->load())));
    }
    for (auto& pic : dec.flush()) (void)pic, ++decoded;
    EXPECT_EQ(dec.errors(), 0);
    EXPECT_GE(decoded, 9);
    EXPECT_GE(worst, 35.0);
    std::printf("[egfx] %s: %d pictures decoded, worst luma PSNR %.1f dB\n", c.name, decoded, worst);
  }
}

}  // namespace
