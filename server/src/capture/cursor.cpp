#include "server/src/capture/cursor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/base/log.hpp"

namespace quorix::capture {
namespace {

constexpr std::string_view kTarget = "quorix::cursor::macos";

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Rounds to nearest, ties away from zero (std::round), clamped to [lo, hi].
inline long round_clamp(double v, long lo, long hi) {
  if (!(v == v)) return lo;  // NaN
  double r = std::round(v);
  if (r < double(lo)) return lo;
  if (r > double(hi)) return hi;
  return long(r);
}

}  // namespace

std::uint64_t siphash13(const std::uint8_t* data, size_t len) {
  SipState s;  // keys are zero, so the initial state is the bare constants
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(data[i + b]) << (8 * b);
    s.absorb(m);
  }
  std::uint64_t last = std::uint64_t(len & 0xFF) << 56;
  for (size_t b = 0; b < len - full; ++b) last |= std::uint64_t(data[full + b]) << (8 * b);
  s.absorb(last);
  s.v2 ^= 0xFF;
  s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t cursor_hash(const platform::CursorImage& c) {
  base::Bytes buf;
  buf.reserve(8 + c.pixels.size() + 8);
  std::uint64_t n = c.pixels.size();
  for (int b = 0; b < 8; ++b) buf.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  buf.insert(buf.end(), c.pixels.begin(), c.pixels.end());
  for (std::uint16_t v : {c.width, c.height, c.hot_x, c.hot_y}) {
    buf.push_back(static_cast<std::uint8_t>(v));
    buf.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return siphash13(buf.data(), buf.size());
}

platform::CursorImage scale_sprite(platform::CursorImage src, std::uint16_t tw, std::uint16_t th) {
  if (tw == src.width && th == src.height) return src;
  platform::CursorImage out;
  out.width = tw;
  out.height = th;
  out.pixels.assign(size_t(tw) * th * 4, 0);
  const double sx = double(src.width) / tw, sy = double(src.height) / th;
  for (std::uint32_t Y = 0; Y < th; ++Y) {
    const double y0 = Y * sy, y1 = (Y + 1) * sy;
    const auto r0 = static_cast<std::uint32_t>(std::floor(y0));
    const auto r1 = std::min<std::uint32_t>(src.height, static_cast<std::uint32_t>(std::ceil(y1)));
    for (std::uint32_t X = 0; X < tw; ++X) {
      const double x0 = X * sx, x1 = (X + 1) * sx;
      const auto c0 = static_cast<std::uint32_t>(std::floor(x0));
      const auto c1 = std::min<std::uint32_t>(src.width, static_cast<std::uint32_t>(std::ceil(x1)));
      double cr = 0, cg = 0, cb = 0, asum = 0, wsum = 0;
      for (std::uint32_t r = r0; r < r1; ++r) {
        double wy = std::max(0.0, std::min(y1, double(r + 1)) - std::max(y0, double(r)));
        if (wy <= 0) continue;
        for (std::uint32_t c = c0; c < c1; ++c) {
          double wx = std::max(0.0, std::min(x1, double(c + 1)) - std::max(x0, double(c)));
          double w = wx * wy;
          if (w <= 0) continue;
          const std::uint8_t* p = src.pixels.data() + (size_t(r) * src.width + c) * 4;
          double a = p[3] / 255.0;
          cr += p[0] * a * w, cg += p[1] * a * w, cb += p[2] * a * w;
          asum += a * w;
          wsum += w;
        }
      }
      std::uint8_t* o = out.pixels.data() + (size_t(Y) * tw + X) * 4;
      o[3] = static_cast<std::uint8_t>(wsum > 0 ? round_clamp(asum / wsum * 255.0, 0, 255) : 0);
      if (asum > 0) {
        o[0] = static_cast<std::uint8_t>(round_clamp(cr / asum, 0, 255));
        o[1] = static_cast<std::uint8_t>(round_clamp(cg / asum, 0, 255));
        o[2] = static_cast<std::uint8_t>(round_clamp(cb / asum, 0, 255));
      }
    }
  }
  out.hot_x = static_cast<std::uint16_t>(
      round_clamp(double(tw) * src.hot_x / std::max<std::uint16_t>(src.width, 1), 0, tw - 1));
  out.hot_y = static_cast<std::uint16_t>(
      round_clamp(double(th) * src.hot_y / std::max<std::uint16_t>(src.height, 1), 0, th - 1));
  return out;
}

double clamp_cursor_scale(double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return 1.0;
  return std::clamp(scale, 0.1, 8.0);
}

std::optional<tessel::RgbaPointer> sample_cursor(platform::CursorSource& source, CursorState& st) {
  auto img = source.sample();
  if (!img || img->width == 0 || img->height == 0 ||
      img->pixels.size() != size_t(img->width) * img->height * 4)
    return std::nullopt;
  std::uint64_t h = cursor_hash(*img);
  if (h == st.hash) return std::nullopt;
  st.hash = h;
  const std::uint16_t raw_w = img->width, raw_h = img->height;
  auto tw = static_cast<std::uint16_t>(round_clamp(raw_w * st.scale, 1, 256));
  auto th = static_cast<std::uint16_t>(round_clamp(raw_h * st.scale, 1, 256));
  platform::CursorImage s = scale_sprite(std::move(*img), tw, th);
  if (size_t(s.width) * s.height >= 16384) {
    double f = std::sqrt(16383.0 / (double(s.width) * s.height));
    auto nh =
        static_cast<std::uint16_t>(std::max(1.0, std::min(std::floor(f * s.height), 16383.0)));
    auto nw = static_cast<std::uint16_t>(
        std::max(1.0, std::min(std::floor(f * s.width), std::floor(16383.0 / nh))));
    if (nw != s.width || nh != s.height) {
      KX_DEBUG(kTarget, "cursor sprite too large for the pointer PDU — downscaled to fit",
               kv("pre_w", s.width), kv("pre_h", s.height), kv("w", nw), kv("h", nh));
      s = scale_sprite(std::move(s), nw, nh);
    }
  }
  // A hot spot outside the sprite is clamped into it.
  s.hot_x = std::min<std::uint16_t>(s.hot_x, static_cast<std::uint16_t>(s.width - 1));
  s.hot_y = std::min<std::uint16_t>(s.hot_y, static_cast<std::uint16_t>(s.height - 1));
  if (!st.first_logged) {
    st.first_logged = true;
    KX_DEBUG(kTarget, "cursor first shape: SkyLight raw size -> scaled size", kv("raw_w", raw_w),
             kv("raw_h", raw_h), kv("scaled_w", s.width), kv("scaled_h", s.height),
             kv("hot_x", s.hot_x), kv("hot_y", s.hot_y), kv("scale", st.scale));
  } else {
    KX_TRACE(kTarget, "cursor shape changed", kv("raw_w", raw_w), kv("raw_h", raw_h),
             kv("w", s.width), kv("h", s.height), kv("hot_x", s.hot_x), kv("hot_y", s.hot_y),
             kv("scale", st.scale));
  }
  tessel::RgbaPointer p;
  p.cache_index = 0;
  p.width = s.width;
  p.height = s.height;
  p.hot_x = s.hot_x;
  p.hot_y = s.hot_y;
  p.data = std::move(s.pixels);
  return p;
}

}  // namespace quorix::capture
