#include "common/codecs/rfx.hpp"

#include <algorithm>
#include <cstring>

#include "common/codecs/kernels_scalar.hpp"

namespace codecs {
namespace {

constexpr std::uint16_t kWbtSync = 0xCCC0;
constexpr std::uint16_t kWbtCodecVersions = 0xCCC1;
constexpr std::uint16_t kWbtChannels = 0xCCC2;
constexpr std::uint16_t kWbtContext = 0xCCC3;
constexpr std::uint16_t kWbtFrameBegin = 0xCCC4;
constexpr std::uint16_t kWbtFrameEnd = 0xCCC5;
constexpr std::uint16_t kWbtRegion = 0xCCC6;
constexpr std::uint16_t kWbtExtension = 0xCCC7;
constexpr std::uint16_t kCbtRegion = 0xCAC1;
constexpr std::uint16_t kCbtTileset = 0xCAC2;
constexpr std::uint16_t kCbtTile = 0xCAC3;
constexpr std::uint32_t kWfMagic = 0xCACCACCA;
constexpr std::uint16_t kWfVersion = 0x0100;
constexpr std::uint16_t kImageMode = 0x02;  // context flags: each frame stands on its own

constexpr std::size_t kHeadersSize = 12 + 13 + 12 + 10;  // sync, context, channels, versions
constexpr std::size_t kFrameBeginSize = 14;
constexpr std::size_t kRegionSize = 15 + 8;         // one rectangle
constexpr std::size_t kTilesetHeaderSize = 22 + 5;  // one quantisation table
constexpr std::size_t kTileHeaderSize = 19;
constexpr std::size_t kFrameEndSize = 8;

// Bytes per component slot of a tile's work area; a component that does not fit is coded again
// into the tile's spill buffer, up to what the 16-bit length field of a tile can carry.
constexpr std::size_t kDefaultSlot = 6144;
constexpr std::size_t kMaxComponent = 65535;

struct Writer {
  std::uint8_t* p;
  void u8(std::uint32_t v) { *p++ = static_cast<std::uint8_t>(v); }
  void u16(std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p += 2;
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void bytes(const std::uint8_t* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  void block(std::uint16_t type, std::uint32_t len) {
    u16(type);
    u32(len);
  }
  void channel_block(std::uint16_t type, std::uint32_t len, std::uint8_t channel = 0) {
    block(type, len);
    u8(1);  // codecId
    u8(channel);
  }
};

// The band shifts that turn DWT output (3 fractional bits) into coefficients quantised with the
// table: a factor q divides by 2^(q - 6) in whole units.
RfxBandShifts band_shifts() {
  // kRfxQuant order: LL3 LH3 HL3 HH3 LH2 HL2 HH2 LH1 HL1 HH1; kernel order: HL1 LH1 HH1 HL2 LH2
  // HH2 HL3 LH3 HH3 LL3.
  const auto& q = kRfxQuant;
  const std::uint8_t order[10] = {q[8], q[7], q[9], q[5], q[4], q[6], q[2], q[1], q[3], q[0]};
  RfxBandShifts s{};
  for (int i = 0; i < 10; ++i) s.s[i] = static_cast<std::uint8_t>(order[i] - 6 + 3);
  return s;
}

}  // namespace

struct RfxEncoder::Tile {
  std::unique_ptr<std::uint8_t[]> area;
  std::size_t slot = 0;
  std::vector<std::uint8_t> spill[3];  // only for components that overflow their slot
  const std::uint8_t* data[3] = {};
  std::uint16_t len[3] = {};
  bool failed = false;
  // A tile of one colour is not coded itself: it takes the coded components of the first tile of
  // that colour in the frame (`same_as`), since equal pixels give equal coefficients.
  bool flat = false;
  std::uint32_t colour = 0;
  std::size_t same_as = 0;
};

namespace {

// Whether every pixel of the w × h block at src has the same four bytes; the colour is stored.
bool one_colour(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                std::uint32_t& colour) {
  std::memcpy(&colour, src, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * stride;
    std::uint32_t diff = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, row + x * 4, 4);
      diff |= px ^ colour;
    }
    if (diff) return false;
  }
  return true;
}

}  // namespace

RfxEncoder::RfxEncoder(RlgrMode mode, std::uint16_t desktop_width, std::uint16_t desktop_height,
                       TilePool* pool, KernelSet kernels)
    : mode_(mode),
      desktop_width_(desktop_width),
      desktop_height_(desktop_height),
      pool_(pool ? pool : &TilePool::shared()),
      kernels_(kernels),
      slot_(kDefaultSlot) {}

void RfxEncoder::set_work_slot(std::size_t bytes) { slot_ = std::max<std::size_t>(bytes, 16); }

RfxEncoder::~RfxEncoder() = default;

void RfxEncoder::set_desktop_size(std::uint16_t width, std::uint16_t height) {
  desktop_width_ = width;
  desktop_height_ = height;
  headers_pending_ = true;
}

base::Status RfxEncoder::encode(const PixelView& view, OutputBuffer& out) {
  if (desktop_width_ > 32767)
    return base::Error("invalid `width`: too many elements").context("RemoteFX encode error");
  if (desktop_height_ > 32767) {
    return base::Error("invalid `height`: too many elements").context("RemoteFX encode error");
  }
  if (view.width == 0 || view.height == 0 || view.width > 65535 || view.height > 65535) {
    return base::Error::msg("invalid rectangle {}x{}", view.width, view.height)
        .context("RemoteFX encode error");
  }
  const std::uint32_t cols = (view.width + 63) / 64;
  const std::uint32_t rows = (view.height + 63) / 64;
  const std::size_t count = static_cast<std::size_t>(cols) * rows;
  if (tiles_.size() < count) tiles_.resize(count);

  static const RfxBandShifts shifts = band_shifts();
  const KernelSet ks = kernels_;
  const RlgrMode mode = mode_;
  const std::size_t slot_bytes = slot_;
  // Tile `index`'s size (64 × 64, less at the right and bottom edges) and first pixel.
  struct Place {
    std::uint32_t w, h;
    const std::uint8_t* src;
  };
  auto place = [&](std::size_t index) {
    const std::uint32_t c = static_cast<std::uint32_t>(index % cols);
    const std::uint32_t r = static_cast<std::uint32_t>(index / cols);
    return Place{std::min<std::uint32_t>(64, view.width - 64 * c),
                 std::min<std::uint32_t>(64, view.height - 64 * r),
                 view.row(64 * r) + static_cast<std::size_t>(c) * 256};
  };
  // Codes tile `index` into its work area.
  auto code_tile = [&](std::size_t index) {
    Tile& t = tiles_[index];
    const auto [w, h, first] = place(index);
    const std::uint8_t* src = first;
    std::size_t stride = view.stride;
    alignas(64) std::uint8_t padded[64 * 64 * 4];
    if (w < 64 || h < 64) {
      // Edge tile: the pixels outside the rectangle repeat its last column and row, which keeps
      // the high bands small; the client crops them away.
      for (std::uint32_t y = 0; y < 64; ++y) {
        const std::uint8_t* s = src + std::min(y, h - 1) * view.stride;
        std::uint8_t* d = padded + y * 256;
        std::memcpy(d, s, w * 4);
        for (std::uint32_t x = w; x < 64; ++x) std::memcpy(d + x * 4, s + (w - 1) * 4, 4);
      }
      src = padded;
      stride = 256;
    }
    alignas(64) std::int16_t comp[3][kRfxTileCoefficients];
    alignas(64) std::int16_t coef[kRfxTileCoefficients];
    alignas(64) std::uint64_t nonzero[kRfxTileCoefficients / 64];
    kernels::rfx_convert_tile(ks, src, stride, view.order, comp[0], comp[1], comp[2]);
    t.failed = false;
    if (t.slot != slot_bytes) {
      t.area = std::make_unique_for_overwrite<std::uint8_t[]>(3 * slot_bytes);
      t.slot = slot_bytes;
    }
    for (int k = 0; k < 3; ++k) {
      kernels::rfx_dwt_quantize(ks, comp[k], shifts, coef, nonzero);
      std::uint8_t* slot = t.area.get() + k * slot_bytes;
      std::size_t n = rlgr_encode(mode, coef, nonzero, slot, slot_bytes);
      t.data[k] = slot;
      if (n == 0) {
        t.spill[k].resize(kMaxComponent);
        n = rlgr_encode(mode, coef, nonzero, t.spill[k].data(), kMaxComponent);
        t.data[k] = t.spill[k].data();
      }
      if (n == 0) {
        t.failed = true;
        return;
      }
      t.len[k] = static_cast<std::uint16_t>(n);
    }
  };
  // First pass: tiles of one colour are only noted; the others are coded.
  auto first_pass = [&](std::size_t index) {
    Tile& t = tiles_[index];
    const auto [w, h, src] = place(index);
    t.flat = one_colour(src, view.stride, w, h, t.colour);
    t.same_as = index;
    if (!t.flat) code_tile(index);
  };
  pool_->run(count, first_pass);
  // Second pass: one tile per colour is coded (in parallel), the rest refer to it. Flat tiles
  // past the first 64 colours of a frame are coded on their own.
  constexpr std::size_t kMaxColours = 64;
  colours_.clear();
  coded_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    Tile& t = tiles_[i];
    if (!t.flat) continue;
    const auto same = std::find_if(colours_.begin(), colours_.end(),
                                   [&](std::size_t j) { return tiles_[j].colour == t.colour; });
    if (same != colours_.end()) {
      t.same_as = *same;
      continue;
    }
    if (colours_.size() < kMaxColours)
      colours_.push_back(i);
    else
      t.flat = false;
    coded_.push_back(i);
  }
  pool_->run(coded_.size(), [&](std::size_t k) { code_tile(coded_[k]); });
  for (std::size_t i = 0; i < count; ++i) {
    Tile& t = tiles_[i];
    if (!t.flat || t.same_as == i) continue;
    const Tile& same = tiles_[t.same_as];
    t.failed = same.failed;
    for (int k = 0; k < 3; ++k) {
      t.data[k] = same.data[k];
      t.len[k] = same.len[k];
    }
  }

  std::size_t tiles_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Tile& t = tiles_[i];
    if (t.failed) {
      return base::Error("component does not fit a tile")
          .context(fmt::format("rfxenc: tile {}", i))
          .context("RemoteFX encode error");
    }
    tiles_bytes += kTileHeaderSize + t.len[0] + t.len[1] + t.len[2];
  }
  if (tiles_bytes > 0xffffffffu - 64)
    return base::Error("tile set too large").context("RemoteFX encode error");

  const bool headers = true;  // image mode: every frame is self-contained
  const std::size_t total = (headers ? kHeadersSize : 0) + kFrameBeginSize + kRegionSize +
                            kTilesetHeaderSize + tiles_bytes + kFrameEndSize;
  out.clear();
  out.reserve(total);
  Writer w{out.data()};
  const std::uint16_t et = static_cast<std::uint16_t>(mode_);
  if (headers) {
    w.block(kWbtSync, 12);
    w.u32(kWfMagic);
    w.u16(kWfVersion);
    // Context: ctxId 0, 64-pixel tiles, image mode, ICT colour conversion, 5/3 DWT, the
    // entropy algorithm, scalar quantisation.
    w.channel_block(kWbtContext, 13, 0xFF);
    w.u8(0);
    w.u16(64);
    w.u16(kImageMode | 1u << 3 | 1u << 5 | static_cast<std::uint32_t>(et) << 9 | 1u << 13);
    w.block(kWbtChannels, 12);
    w.u8(1);
    w.u8(0);
    w.u16(desktop_width_);
    w.u16(desktop_height_);
    w.block(kWbtCodecVersions, 10);
    w.u8(1);
    w.u8(1);
    w.u16(kWfVersion);
  }
  w.channel_block(kWbtFrameBegin, kFrameBeginSize);
  w.u32(0);  // frameIdx
  w.u16(1);  // numRegions
  w.channel_block(kWbtRegion, kRegionSize);
  w.u8(0x01);  // lrf
  w.u16(1);
  w.u16(0);
  w.u16(0);
  w.u16(view.width);
  w.u16(view.height);
  w.u16(kCbtRegion);
  w.u16(1);  // numTilesets
  w.channel_block(kWbtExtension, static_cast<std::uint32_t>(kTilesetHeaderSize + tiles_bytes));
  w.u16(kCbtTileset);
  w.u16(0);  // idx
  w.u16(1u | kImageMode << 1 | 1u << 4 | 1u << 6 | static_cast<std::uint32_t>(et) << 10 | 1u << 14);
  w.u8(1);   // numQuant
  w.u8(64);  // tileSize
  w.u16(static_cast<std::uint32_t>(count));
  w.u32(static_cast<std::uint32_t>(tiles_bytes));
  for (int i = 0; i < 10; i += 2) w.u8(kRfxQuant[i] | kRfxQuant[i + 1] << 4);
  for (std::size_t i = 0; i < count; ++i) {
    const Tile& t = tiles_[i];
    w.block(kCbtTile, static_cast<std::uint32_t>(kTileHeaderSize + t.len[0] + t.len[1] + t.len[2]));
    w.u8(0);
    w.u8(0);
    w.u8(0);
    w.u16(static_cast<std::uint32_t>(i % cols));
    w.u16(static_cast<std::uint32_t>(i / cols));
    w.u16(t.len[0]);
    w.u16(t.len[1]);
    w.u16(t.len[2]);
    for (int k = 0; k < 3; ++k) w.bytes(t.data[k], t.len[k]);
  }
  w.channel_block(kWbtFrameEnd, kFrameEndSize);
  out.set_size(static_cast<std::size_t>(w.p - out.data()));
  headers_pending_ = false;
  return {};
}

}  // namespace codecs
