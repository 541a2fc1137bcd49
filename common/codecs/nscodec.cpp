#include "common/codecs/nscodec.hpp"

#include <cstring>

namespace codecs {
namespace {

constexpr std::size_t kHeaderSize = 20;

// First position at or after i whose bit is set (or clear when `set` is false), or `limit`.
inline std::size_t next_bit(const std::uint64_t* mask, std::size_t i, std::size_t limit, bool set) {
  std::size_t w = i / 64;
  const std::size_t words = (limit + 63) / 64;
  if (w >= words) return limit;
  std::uint64_t bits = (set ? mask[w] : ~mask[w]) & (~std::uint64_t{0} << (i % 64));
  while (bits == 0) {
    if (++w >= words) return limit;
    bits = set ? mask[w] : ~mask[w];
  }
  const std::size_t at = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
  return at < limit ? at : limit;
}

}  // namespace

std::size_t nsc_rle_plane(std::span<const std::uint8_t> plane, std::uint8_t* out, KernelSet kernels,
                          std::vector<std::uint64_t>& mask) {
  const std::size_t n = plane.size();
  const std::uint8_t* p = plane.data();
  if (n < 5) {
    std::memcpy(out, p, n);
    return n;
  }
  // Everything but the last 4 bytes is run-length coded; the last 4 follow raw. The mask marks
  // each byte equal to its successor (both before the last 4): a set bit starts or continues a
  // run, a clear bit outside a run is a literal. Stop as soon as the encoding would not be
  // shorter than the plane: then the plane goes raw.
  const std::size_t len = n - 4;
  mask.resize((len + 63) / 64 + 1);
  kernels::nsc_equal_mask(kernels, p, len, mask.data());
  std::uint8_t* o = out;
  std::uint8_t* const limit = out + n - 4;  // room left for the last 4 bytes
  std::size_t i = 0;
  while (i < len) {
    if (!((mask[i / 64] >> (i % 64)) & 1)) {
      const std::size_t j = next_bit(mask.data(), i, len, true);
      const std::size_t lit = j - i;
      if (static_cast<std::size_t>(limit - o) < lit) goto raw;
      // Whole 16-byte blocks: the caller leaves 16 bytes of slack after the plane's room, and
      // what is copied beyond the literal is overwritten next.
      for (std::size_t c = 0; c < lit; c += 16) std::memcpy(o + c, p + i + c, 16);
      o += lit;
      i = j;
      continue;
    }
    const std::size_t k = next_bit(mask.data(), i, len, false);  // the run's last byte
    const std::size_t r = k - i + 1;
    if (r <= 255) {
      if (limit - o < 3) goto raw;
      const std::uint32_t v = p[i];
      const std::uint32_t word = v | v << 8 | static_cast<std::uint32_t>(r - 2) << 16;
      std::memcpy(o, &word, 4);  // the fourth byte is overwritten next
      o += 3;
    } else {
      if (limit - o < 7) goto raw;
      o[0] = p[i];
      o[1] = p[i];
      o[2] = 0xFF;
      const auto r32 = static_cast<std::uint32_t>(r);
      o[3] = static_cast<std::uint8_t>(r32);
      o[4] = static_cast<std::uint8_t>(r32 >> 8);
      o[5] = static_cast<std::uint8_t>(r32 >> 16);
      o[6] = static_cast<std::uint8_t>(r32 >> 24);
      o += 7;
    }
    i = k + 1;
  }
  if (o + 4 < out + n) {
    std::memcpy(o, p + n - 4, 4);
    return static_cast<std::size_t>(o + 4 - out);
  }
raw:
  std::memcpy(out, p, n);
  return n;
}

std::size_t nsc_rle_plane(std::span<const std::uint8_t> plane, std::uint8_t* out) {
  std::vector<std::uint64_t> mask;
  std::vector<std::uint8_t> padded(plane.begin(), plane.end());
  padded.resize(plane.size() + kPlaneSlack);
  std::vector<std::uint8_t> room(plane.size() + kPlaneSlack);
  const std::size_t n =
      nsc_rle_plane({padded.data(), plane.size()}, room.data(), KernelSet::simd, mask);
  std::memcpy(out, room.data(), n);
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
  planes_.reserve(3 * n + kPlaneSlack);
  std::uint8_t* y = planes_.data();
  std::uint8_t* co = y + n;
  std::uint8_t* cg = co + n;
  const unsigned shift = cll_ & 31u;
  for (std::uint32_t row = 0; row < view.height; ++row) {
    const std::size_t at = static_cast<std::size_t>(row) * view.width;
    kernels::nsc_convert_row(kernels_, view.row(view.height - 1 - row), view.width, view.order,
                             shift, y + at, co + at, cg + at);
  }
  out.clear();
  out.reserve(kHeaderSize + 3 * n + 16 + kPlaneSlack);
  std::uint8_t* o = out.data() + kHeaderSize;
  std::uint32_t len[4];
  const std::uint8_t* planes[3] = {y, co, cg};
  for (int i = 0; i < 3; ++i) {
    len[i] = static_cast<std::uint32_t>(nsc_rle_plane({planes[i], n}, o, kernels_, mask_));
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
