// The H.264/H.265 bitstream helpers: Annex-B splitting, key-frame tests and codec strings as
// tables, the sequence-parameter-set rewrite on its worked example, and a real x264 stream whose
// rewritten units libavcodec decodes to the same pictures, outputting each frame at once.
#include "client/src/h264nal.hpp"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

namespace kx_rdp {
namespace {

using B = base::Bytes;

std::vector<B> units_of(const B& au) {
  std::vector<B> out;
  for (auto u : h264nal::nal_units(au)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, SplitterTable) {
  struct Case {
    B au;
    std::vector<B> units;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4},
       {{0x67, 1, 2}, {0x68, 3}, {0x65, 4}}},
      {{0, 0, 1, 0x41, 9, 0, 0, 0, 0}, {{0x41, 9}}},       // trailing zero bytes
      {{0, 0, 1, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},          // start code after start code
      {{9, 9, 0, 0, 1, 0x41}, {{0x41}}},                    // bytes before the first start code
      {{0, 0}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.au), c.units);
}

TEST(AnnexB, KeyFramesAndCodecStrings) {
  const B idr = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x65, 0x88};
  const B p = {0, 0, 1, 0x41, 0x9A};
  EXPECT_TRUE(h264nal::is_keyframe(idr));
  EXPECT_FALSE(h264nal::is_keyframe(p));
  EXPECT_EQ(h264nal::codec_string(idr), "avc1.42C01F");
  EXPECT_EQ(h264nal::codec_string(p), std::nullopt);
  EXPECT_EQ(h264nal::codec_string(B{0, 0, 1, 0x67, 0x42, 0xC0}), std::nullopt);  // too short
  // H.265: CRA (21) is a key frame, 22 is not.
  EXPECT_TRUE(h265nal::is_keyframe(B{0, 0, 1, 21 << 1, 1, 0xAF}));
  EXPECT_FALSE(h265nal::is_keyframe(B{0, 0, 1, 22 << 1, 1, 0xAF}));
  EXPECT_FALSE(h265nal::is_keyframe(B{0, 0, 1, 1 << 1, 1, 0xAF}));
}

TEST(AnnexB, HevcCodecStringTable) {
  struct Case {
    std::uint8_t r1;
    std::array<std::uint8_t, 4> compat;
    std::array<std::uint8_t, 6> constraints;
    std::uint8_t level;
    std::optional<std::string> text;
  } cases[] = {
      {0x01, {0x60, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}, 93, "hev1.1.6.L93.90"},
      {0x22, {0x20, 0, 0, 0}, {0xB0, 0, 0, 0, 0, 0}, 120, "hev1.2.4.H120.B0"},
      {0x01, {0x60, 0, 0, 0}, {0x90, 0, 1, 0, 0, 0}, 93, "hev1.1.6.L93.90.0.1"},
      {0x41, {0x60, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 93, "hev1.A1.6.L93"},
  };
  for (const auto& c : cases) {
    B au = {0, 0, 0, 1, 0x42, 0x01, 0x01, c.r1};
    au.insert(au.end(), c.compat.begin(), c.compat.end());
    au.insert(au.end(), c.constraints.begin(), c.constraints.end());
    au.push_back(c.level);
    au.push_back(0xA0);
    EXPECT_EQ(h265nal::codec_string(au), c.text);
  }
  // 12 RBSP bytes after the header: none.
  EXPECT_EQ(h265nal::codec_string(B{0, 0, 1, 0x42, 0x01, 1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0}),
            std::nullopt);
}

TEST(AnnexB, UnescapeTable) {
  struct Case {
    B in, out;
  } cases[] = {{{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 0, 3}, {0, 0, 0}}, {{0, 3}, {0, 3}},
               {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(h264vui::unescape(c.in), c.out);
}

TEST(SpsRewrite, WorkedExample) {
  const B au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x02};
  const B want = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x07, 0x84,
                  0x42, 0x35};
  EXPECT_EQ(h264vui::fast_output(au), want);
}

TEST(SpsRewrite, UnchangedCases) {
  // No sequence parameter set: the input itself, three-byte start codes included.
  const B p = {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B};
  EXPECT_EQ(h264vui::fast_output(p), p);
  // No VUI (vui_parameters_present_flag 0): unit kept, start codes become four bytes.
  // 42 C0 1F DA 01 40 16 E8 02 has VUI present; clearing its last flag bits gives none.
  const B novui = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE0};
  EXPECT_EQ(h264vui::fast_output(novui),
            (B{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE0}));
  // Truncated: kept.
  const B cut = {0, 0, 1, 0x67, 0x42, 0xC0};
  EXPECT_EQ(h264vui::fast_output(cut), (B{0, 0, 0, 1, 0x67, 0x42, 0xC0}));
  // Already rewritten (bitstream_restriction_flag 1): kept.
  const B done = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x07, 0x84,
                  0x42, 0x35};
  EXPECT_EQ(h264vui::fast_output(done), done);
}

// ---- a real stream ------------------------------------------------------------------------------

struct Decoded {
  int frames = 0;
  int frames_after_each = 0;  // frames out after every unit sent (immediate output)
  int has_b_frames = -1;
  std::vector<std::uint8_t> last_luma;
};

Decoded decode_all(const std::vector<B>& aus) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool every = true;
  for (const auto& au : aus) {
    av_new_packet(pkt, static_cast<int>(au.size()));
    std::memcpy(pkt->data, au.data(), au.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    int got = 0;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++got;
      ++d.frames;
      d.last_luma.assign(frame->data[0], frame->data[0] + frame->linesize[0] * frame->height);
    }
    if (got != 1) every = false;
  }
  d.frames_after_each = every ? 1 : 0;
  d.has_b_frames = ctx->has_b_frames;
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) ++d.frames;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

// Emulation prevention of an RBSP (header byte in front).
B escape(std::uint8_t header, const B& rbsp) {
  B out{header};
  unsigned zeros = 0;
  for (auto x : rbsp) {
    if (zeros >= 2 && x <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(x);
    zeros = x == 0 ? zeros + 1 : 0;
  }
  return out;
}

// `sps` with its VUI cut after bit q - 1 and ended by bitstream_restriction_flag 0 and the stop
// bit, for the largest q the rewrite accepts; `sps` itself when none is.
B strip_restriction(const B& sps) {
  const B rbsp = h264vui::unescape(base::ByteView(sps).subspan(1));
  for (size_t q = rbsp.size() * 8; q-- > 0;) {
    std::vector<int> bits;
    for (size_t i = 0; i < q; ++i) bits.push_back((rbsp[i / 8] >> (7 - i % 8)) & 1);
    bits.push_back(0);
    bits.push_back(1);
    B packed((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    B cand = escape(sps[0], packed);
    B au = {0, 0, 0, 1};
    au.insert(au.end(), cand.begin(), cand.end());
    if (units_of(h264vui::fast_output(au))[0] != cand) return cand;
  }
  return sps;
}

TEST(SpsRewrite, X264StreamDecodesAtOnceAfterTheRewrite) {
  x264_param_t p;
  ASSERT_EQ(x264_param_default_preset(&p, "veryfast", "zerolatency"), 0);
  p.i_width = 160;
  p.i_height = 96;
  p.i_csp = X264_CSP_I420;
  p.i_frame_reference = 3;  // several reference frames: max_dec_frame_buffering must cover them
  p.i_bframe = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_threads = 1;
  ASSERT_EQ(x264_param_apply_profile(&p, "high"), 0);
  x264_t* enc = x264_encoder_open(&p);
  ASSERT_TRUE(enc);
  x264_picture_t pic, out;
  ASSERT_EQ(x264_picture_alloc(&pic, X264_CSP_I420, 160, 96), 0);
  std::vector<B> aus;
  for (int f = 0; f < 12; ++f) {
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 160; ++x) pic.img.plane[0][y * pic.img.i_stride[0] + x] =
          static_cast<std::uint8_t>(x * 2 + y + f * 5);
    std::memset(pic.img.plane[1], 128, pic.img.i_stride[1] * 48);
    std::memset(pic.img.plane[2], 128, pic.img.i_stride[2] * 48);
    pic.i_pts = f;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    ASSERT_GE(size, 0);
    if (size > 0) aus.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  while (x264_encoder_delayed_frames(enc)) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc, &nals, &n, nullptr, &out);
    if (size <= 0) break;
    aus.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  ASSERT_FALSE(aus.empty());
  EXPECT_TRUE(h264nal::is_keyframe(aus[0]));
  EXPECT_EQ(h264nal::codec_string(aus[0]), "avc1.64000B");  // High, level 1.1 for 160x96

  // x264 already declares its bitstream restrictions, so its units pass unchanged (four-byte
  // start codes). The stream a server without them sends is made by cutting x264's SPS at
  // its bitstream_restriction_flag: the first cut from the end that the rewrite accepts.
  EXPECT_EQ(units_of(h264vui::fast_output(aus[0])), units_of(aus[0]));
  std::vector<B> stripped;
  for (const auto& au : aus) {
    B joined;
    for (const auto& u : units_of(au)) {
      B unit = u;
      if ((u[0] & 0x1F) == 7) unit = strip_restriction(u);
      joined.insert(joined.end(), {0, 0, 0, 1});
      joined.insert(joined.end(), unit.begin(), unit.end());
    }
    stripped.push_back(joined);
  }
  ASSERT_NE(units_of(stripped[0])[0], units_of(aus[0])[0]) << "no cut accepted";
  ASSERT_NE(units_of(h264vui::fast_output(stripped[0]))[0], units_of(stripped[0])[0]);
  const auto s = decode_all(stripped);
  EXPECT_EQ(s.frames, 12);
  EXPECT_EQ(s.last_luma, decode_all(aus).last_luma);
  std::vector<B> rewritten;
  for (const auto& au : stripped) rewritten.push_back(h264vui::fast_output(au));
  const auto a = decode_all(aus);
  const auto b = decode_all(rewritten);
  EXPECT_EQ(a.frames, 12);
  EXPECT_EQ(b.frames, 12);
  EXPECT_EQ(a.last_luma, b.last_luma);
  EXPECT_EQ(b.frames_after_each, 1) << "a frame held back after the rewrite";
  EXPECT_EQ(b.has_b_frames, 0);
  // The rewritten sequence parameter set is still one the encoder's stream could carry.
  EXPECT_EQ(h264nal::codec_string(rewritten[0]), h264nal::codec_string(aus[0]));
}

}  // namespace
}  // namespace kx_rdp
