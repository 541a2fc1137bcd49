#include "common/codecs/nscodec.hpp"

#include <cstring>

namespace codecs {
namespace {

constexpr std::size_t kHeaderSize = 20;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the run of bytes equal to p[0] that starts at p[0], looking no further than end.
inline std::size_t run_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint64_t pattern = 0x0101010101010101ull * p[0];
  const std::uint8_t* q = p + 1;
  while (q + 8 <= end) {
    const std::uint64_t x = load64(q) ^ pattern;
    if (x) return static_cast<std::size_t>(q - p) + (__builtin_ctzll(x) >> 3);
    q += 8;
  }
  while (q < end && *q == p[0]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Offset from p of the first position i with p[i] == p[i + 1] (both before end), or end - p.
inline std::size_t literal_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p;
  while (q + 9 <= end) {
    const std::uint64_t x = load64(q) ^ load64(q + 1);
    // A zero byte of x marks an equal neighbour; the lowest flagged byte is exact.
    const std::uint64_t z = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    if (z) return static_cast<std::size_t>(q - p) + (__builtin_ctzll(z) >> 3);
    q += 8;
  }
  while (q + 1 < end && q[0] != q[1]) ++q;
  if (q + 1 >= end) return static_cast<std::size_t>(end - p);
  return static_cast<std::size_t>(q - p);
}

}  // namespace

std::size_t nsc_rle_plane(std::span<const std::uint8_t> plane, std::uint8_t* out) {
  const std::size_t n = plane.size();
  const std::uint8_t* p = plane.data();
  if (n < 5) {
    std::memcpy(out, p, n);
    return n;
  }
  // Everything but the last 4 bytes is run-length coded; the last 4 follow raw. Stop as soon as
  // the encoding would not be shorter than the plane: then the plane goes raw.
  const std::uint8_t* end = p + n - 4;
  std::uint8_t* o = out;
  std::uint8_t* const limit = out + n - 4;  // room left for the last 4 bytes
  while (p < end) {
    const std::size_t lit = literal_length(p, end);
    if (lit) {
      if (static_cast<std::size_t>(limit - o) < lit) goto raw;
      std::memcpy(o, p, lit);
      o += lit;
      p += lit;
      continue;
    }
    const std::size_t r = run_length(p, end);  // at least 2 here
    if (r <= 255) {
      if (limit - o < 3) goto raw;
      o[0] = p[0];
      o[1] = p[0];
      o[2] = static_cast<std::uint8_t>(r - 2);
      o += 3;
    } else {
      if (limit - o < 7) goto raw;
      o[0] = p[0];
      o[1] = p[0];
      o[2] = 0xFF;
      const auto r32 = static_cast<std::uint32_t>(r);
      o[3] = static_cast<std::uint8_t>(r32);
      o[4] = static_cast<std::uint8_t>(r32 >> 8);
      o[5] = static_cast<std::uint8_t>(r32 >> 16);
      o[6] = static_cast<std::uint8_t>(r32 >> 24);
      o += 7;
    }
    p += r;
  }
  if (o + 4 < out + n) {
    std::memcpy(o, plane.data() + n - 4, 4);
    return static_cast<std::size_t>(o + 4 - out);
  }
raw:
  std::memcpy(out, plane.data(), n);
  return n;
}

NsCodecEncoder::NsCodecEncoder(std::uint8_t color_loss_level, KernelSet kernels)
    : cll_(color_loss_level), kernels_(kernels) {}

NsCodecEncoder::~NsCodecEncoder() = default;

base::Status NsCodecEncoder::encode(const PixelView& view, OutputBuffer& out) {
  if (view.width == 0 || view.height == 0) return base::Error("NSCodec rectangle has no pixels");
  const std::size_t n = static_cast<std::size_t>(view.width) * view.height;
  if (n > 0xffffffffu / 4) return base::Error("NSCodec rectangle too large");
  planes_.clear();
  planes_.reserve(3 * n);
  std::uint8_t* y = planes_.data();
  std::uint8_t* co = y + n;
  std::uint8_t* cg = co + n;
  const unsigned shift = cll_ & 31u;
  for (std::uint32_t row = 0; row < view.height; ++row) {
    const std::size_t at = static_cast<std::size_t>(row) * view.width;
    kernels::nsc_convert_row(kernels_, view.row(view.height - 1 - row), view.width, view.order, shift, y + at,
                             co + at, cg + at);
  }
  out.clear();
  out.reserve(kHeaderSize + 3 * n + 16);
  std::uint8_t* o = out.data() + kHeaderSize;
  std::uint32_t len[4];
  const std::uint8_t* planes[3] = {y, co, cg};
  for (int i = 0; i < 3; ++i) {
    len[i] = static_cast<std::uint32_t>(nsc_rle_plane({planes[i], n}, o));
    o += len[i];
  }
  // The alpha plane is opaque: one run of n - 4 bytes and the last 4 (or raw when too short).
  std::uint8_t alpha[16];
  std::memset(alpha, 0xFF, sizeof(alpha));
  if (n < 5) {
    std::memcpy(o, alpha, n);
    len[3] = static_cast<std::uint32_t>(n);
  } else {
    const std::size_t r = n - 4;
    std::size_t m = 0;
    if (r == 1) {
      m = 1;  // one byte before the last 4 has no run
    } else if (r <= 255) {
      o[0] = 0xFF, o[1] = 0xFF, o[2] = static_cast<std::uint8_t>(r - 2);
      m = 3;
    } else {
      o[0] = 0xFF, o[1] = 0xFF, o[2] = 0xFF;
      const auto r32 = static_cast<std::uint32_t>(r);
      o[3] = static_cast<std::uint8_t>(r32), o[4] = static_cast<std::uint8_t>(r32 >> 8);
      o[5] = static_cast<std::uint8_t>(r32 >> 16), o[6] = static_cast<std::uint8_t>(r32 >> 24);
      m = 7;
    }
    if (r == 1) o[0] = 0xFF;
    if (m + 4 < n) {
      std::memset(o + m, 0xFF, 4);
      len[3] = static_cast<std::uint32_t>(m + 4);
    } else {
      std::memset(o, 0xFF, n);
      len[3] = static_cast<std::uint32_t>(n);
    }
  }
  o += len[3];
  std::uint8_t* h = out.data();
  for (int i = 0; i < 4; ++i) {
    h[4 * i] = static_cast<std::uint8_t>(len[i]);
    h[4 * i + 1] = static_cast<std::uint8_t>(len[i] >> 8);
    h[4 * i + 2] = static_cast<std::uint8_t>(len[i] >> 16);
    h[4 * i + 3] = static_cast<std::uint8_t>(len[i] >> 24);
  }
  h[16] = cll_;
  h[17] = 0;  // ChromaSubsamplingLevel
  h[18] = 0;
  h[19] = 0;
  out.set_size(static_cast<std::size_t>(o - out.data()));
  return {};
}

}  // namespace codecs
