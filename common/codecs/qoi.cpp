#include "common/codecs/qoi.hpp"

#include <zstd.h>

#include <cstring>

namespace codecs {
namespace {

constexpr std::uint8_t kOpIndex = 0x00;
constexpr std::uint8_t kOpDiff = 0x40;
constexpr std::uint8_t kOpLuma = 0x80;
constexpr std::uint8_t kOpRun = 0xc0;
constexpr std::uint8_t kOpRgb = 0xfe;
constexpr std::size_t kHeaderSize = 14;
constexpr std::uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::uint64_t kMaxPixels = 400'000'000;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Pixels are packed as r | g << 8 | b << 16 | 0xff << 24 (alpha is always opaque: 3 channels).
inline std::uint32_t hash_of(std::uint32_t px) {
  std::uint32_t r = px & 0xff, g = (px >> 8) & 0xff, b = (px >> 16) & 0xff;
  return (r * 3 + g * 5 + b * 7 + 255 * 11) & 63;
}

}  // namespace

std::size_t qoi_max_size(std::uint32_t width, std::uint32_t height) {
  return kHeaderSize + static_cast<std::size_t>(width) * height * 4 + sizeof(kEndMarker);
}

base::Status qoi_encode(const PixelView& view, OutputBuffer& out) {
  if (view.width == 0 || view.height == 0) return base::Error("QOI image has no pixels");
  if (static_cast<std::uint64_t>(view.width) * view.height >= kMaxPixels) {
    return base::Error("QOI image is too large");
  }
  out.clear();
  out.reserve(qoi_max_size(view.width, view.height));
  std::uint8_t* const base = out.data();
  std::uint8_t* p = base;
  std::memcpy(p, "qoif", 4);
  put_be32(p + 4, view.width);
  put_be32(p + 8, view.height);
  p[12] = 3;  // channels
  p[13] = 0;  // sRGB with linear alpha
  p += kHeaderSize;

  std::uint32_t index[64] = {};
  std::uint32_t prev = 0xff000000u;
  std::uint32_t run = 0;
  const unsigned ro = view.order.r, go = view.order.g, bo = view.order.b;
  // Pixels are first compared as raw words without their unused byte, so a run costs one load
  // and one compare per pixel; the colour is unpacked only where it changes.
  const unsigned unused = 6u - ro - go - bo;
  const std::uint32_t mask = unused < 4 ? ~(0xffu << (8 * unused)) : 0xffffffffu;
  std::uint32_t prev_raw = 0;  // unpacks to the start pixel: black, opaque
  for (std::uint32_t y = 0; y < view.height; ++y) {
    const std::uint8_t* s = view.row(y);
    for (std::uint32_t x = 0; x < view.width; ++x, s += 4) {
      std::uint32_t raw;
      std::memcpy(&raw, s, 4);
      raw &= mask;
      if (raw == prev_raw) {
        if (++run == 62) {
          *p++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
          run = 0;
        }
        continue;
      }
      prev_raw = raw;
      const std::uint32_t px = s[ro] | (static_cast<std::uint32_t>(s[go]) << 8) |
                               (static_cast<std::uint32_t>(s[bo]) << 16) | 0xff000000u;
      if (run > 0) {
        *p++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
        run = 0;
      }
      const std::uint32_t h = hash_of(px);
      if (index[h] == px) {
        *p++ = static_cast<std::uint8_t>(kOpIndex | h);
      } else {
        index[h] = px;
        const auto vr = static_cast<std::int8_t>((px & 0xff) - (prev & 0xff));
        const auto vg = static_cast<std::int8_t>(((px >> 8) & 0xff) - ((prev >> 8) & 0xff));
        const auto vb = static_cast<std::int8_t>(((px >> 16) & 0xff) - ((prev >> 16) & 0xff));
        const int vg_r = vr - vg;
        const int vg_b = vb - vg;
        if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
          *p++ = static_cast<std::uint8_t>(kOpDiff | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2));
        } else if (vg_r > -9 && vg_r < 8 && vg > -33 && vg < 32 && vg_b > -9 && vg_b < 8) {
          *p++ = static_cast<std::uint8_t>(kOpLuma | (vg + 32));
          *p++ = static_cast<std::uint8_t>((vg_r + 8) << 4 | (vg_b + 8));
        } else {
          p[0] = kOpRgb;
          p[1] = static_cast<std::uint8_t>(px);
          p[2] = static_cast<std::uint8_t>(px >> 8);
          p[3] = static_cast<std::uint8_t>(px >> 16);
          p += 4;
        }
      }
      prev = px;
    }
  }
  if (run > 0) *p++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
  std::memcpy(p, kEndMarker, sizeof(kEndMarker));
  p += sizeof(kEndMarker);
  out.set_size(static_cast<std::size_t>(p - base));
  return {};
}

struct QoizEncoder::State {
  ZSTD_CCtx* cctx = nullptr;
  OutputBuffer image;  // the QOI image of the current rectangle
  ~State() { ZSTD_freeCCtx(cctx); }
};

QoizEncoder::QoizEncoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
QoizEncoder::~QoizEncoder() = default;

base::Result<std::unique_ptr<QoizEncoder>> QoizEncoder::create() {
  auto s = std::make_unique<State>();
  s->cctx = ZSTD_createCCtx();
  if (!s->cctx)
    return base::Error("failed to create zstd context")
        .context("failed to initialize qoiz handler");
  std::size_t r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_compressionLevel, 3);
  if (ZSTD_isError(r)) {
    return base::Error::msg("failed to set zstd compression level: {}", ZSTD_getErrorName(r))
        .context("failed to initialize qoiz handler");
  }
  r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_enableLongDistanceMatching, 1);
  if (ZSTD_isError(r)) {
    return base::Error::msg("failed to set zstd enable long distance matching: {}",
                            ZSTD_getErrorName(r))
        .context("failed to initialize qoiz handler");
  }
  return std::unique_ptr<QoizEncoder>(new QoizEncoder(std::move(s)));
}

base::Status QoizEncoder::encode(const PixelView& view, OutputBuffer& out) {
  if (auto st = qoi_encode(view, s_->image); !st) return st;
  // The output starts as long as the QOI image, so one round is the rule; it grows by what the
  // compressor still has to flush.
  std::size_t want = s_->image.size();
  out.clear();
  out.reserve(want);
  ZSTD_inBuffer in{s_->image.data(), s_->image.size(), 0};
  std::size_t pos = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data(), want, pos};
    const std::size_t left = ZSTD_compressStream2(s_->cctx, &ob, &in, ZSTD_e_flush);
    if (ZSTD_isError(left))
      return base::Error::msg("failed to Zstd compress: {}", ZSTD_getErrorName(left));
    pos = ob.pos;
    out.set_size(pos);
    if (left == 0) break;
    want += left;
    out.reserve(want);
  }
  return {};
}

}  // namespace codecs
