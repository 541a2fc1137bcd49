// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "server/rdp/server/encoder/update_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/base/log.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/output_updates.hpp"

namespace tessel {
namespace {

constexpr std::string_view kTarget = "tessel_server::encoder";
constexpr size_t kTile = 64;

std::uint8_t code_of(rdp::core::FastPathUpdateCode c) { return static_cast<std::uint8_t>(c); }

base::Result<std::uint16_t> to_u16(size_t v, std::string_view name) {
  if (v > 0xFFFF)
    return base::Error(fmt::format("invalid `{}`: out of range integral conversion", name));
  return static_cast<std::uint16_t>(v);
}

bool row_differs(const Framebuffer& fb, const BitmapUpdate& bm, base::ByteView src, size_t tx,
                 size_t ty, size_t tw, size_t row) {
  size_t fb_off = (bm.y + ty + row) * fb.stride + (bm.x + tx) * 4;
  size_t bm_off = (ty + row) * bm.stride + tx * 4;
  size_t n = tw * 4;
  if (fb_off + n > fb.data.size() || bm_off + n > src.size()) return true;
  return std::memcmp(fb.data.data() + fb_off, src.data() + bm_off, n) != 0;
}

}  // namespace

// ---- fragmentation ---------------------------------------------------------------------

std::optional<size_t> UpdateFragmenter::next(std::span<std::uint8_t> out) {
  size_t remaining = data_.size() - position_;
  if (remaining == 0 && index_ > 0) return std::nullopt;
  size_t len = std::min(remaining, rdp::core::kFastPathMaxFragmentPayload);
  bool first = index_ == 0;
  bool last = len == remaining;
  rdp::core::Fragmentation frag =
      first ? (last ? rdp::core::Fragmentation::Single : rdp::core::Fragmentation::First)
            : (last ? rdp::core::Fragmentation::Last : rdp::core::Fragmentation::Next);
  size_t total = 1 + 2 + 1 + 2 + len;
  if (out.size() < total) return std::nullopt;
  std::uint8_t* p = out.data();
  p[0] = 0x00;  // FASTPATH_OUTPUT_ACTION_FASTPATH, no flags
  p[1] = static_cast<std::uint8_t>(0x80 | (total >> 8));
  p[2] = static_cast<std::uint8_t>(total & 0xFF);
  p[3] = static_cast<std::uint8_t>((code_ & 0x0F) | (static_cast<std::uint8_t>(frag) << 4));
  p[4] = static_cast<std::uint8_t>(len & 0xFF);
  p[5] = static_cast<std::uint8_t>(len >> 8);
  if (len) std::memcpy(p + 6, data_.data() + position_, len);
  position_ += len;
  ++index_;
  return total;
}

// ---- raw surface bits ------------------------------------------------------------------

base::Result<UpdateFragmenter> NoneHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  const size_t row = size_t(bm.width) * 4;
  const size_t payload = row * bm.height;
  if (payload > 0xFFFFFFFFu) return base::Error("surface bits: rectangle too large");
  auto src = bm.data();
  if (bm.height > 0 && (size_t(bm.height) - 1) * bm.stride + row > src.size())
    return base::Error("surface bits: bitmap data shorter than its rectangle");
  out.resize(22 + payload);
  std::uint8_t* p = out.data();
  auto put16 = [&](size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v & 0xFF);
    p[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  put16(0, 0x0001);  // CMDTYPE_SET_SURFACE_BITS
  put16(2, bm.x);
  put16(4, bm.y);
  put16(6, std::uint32_t(bm.x) + bm.width);
  put16(8, std::uint32_t(bm.y) + bm.height);
  p[10] = 32;  // bpp
  p[11] = 0;   // flags
  p[12] = 0;   // reserved
  p[13] = 0;   // codecID: none
  put16(14, bm.width);
  put16(16, bm.height);
  put16(18, static_cast<std::uint32_t>(payload & 0xFFFF));
  put16(20, static_cast<std::uint32_t>(payload >> 16));
  std::uint8_t* dst = p + 22;
  for (size_t r = 0; r < bm.height; ++r) {
    size_t src_row = bm.height - 1 - r;  // bottom-up
    std::memcpy(dst + r * row, src.data() + src_row * bm.stride, row);
  }
  return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::SurfaceCommands), std::move(out));
}

// ---- surface-command codecs and the plain bitmap codec ----------------------------------

namespace {

codecs::ChannelOrder order_of(PixelFormat f) {
  switch (f) {
    case PixelFormat::BgrA32:
    case PixelFormat::BgrX32:
      return codecs::kBgra;
    case PixelFormat::RgbA32:
    case PixelFormat::RgbX32:
      return codecs::kRgba;
    case PixelFormat::ARgb32:
    case PixelFormat::XRgb32:
      return codecs::kXrgb;
    case PixelFormat::ABgr32:
    case PixelFormat::XBgr32:
      return codecs::kXbgr;
  }
  return codecs::kBgra;
}

// The rectangle's pixels as the codecs read them, once its data is known to cover it.
base::Result<codecs::PixelView> view_of(const BitmapUpdate& bm) {
  auto src = bm.data();
  const size_t row = size_t(bm.width) * 4;
  if (bm.width == 0 || bm.height == 0) return base::Error("bitmap: empty rectangle");
  if (bm.stride < row || (size_t(bm.height) - 1) * bm.stride + row > src.size())
    return base::Error("bitmap data shorter than its rectangle");
  return codecs::PixelView{src.data(), bm.width, bm.height, bm.stride, order_of(bm.format)};
}

}  // namespace

base::Result<UpdateFragmenter> set_surface_bits(const BitmapUpdate& bm, std::uint8_t codec_id,
                                                std::span<const std::uint8_t> payload,
                                                base::Bytes out) {
  if (payload.size() > 0xFFFFFFFFu) return base::Error("surface bits: codec output too large");
  out.resize(22 + payload.size());
  std::uint8_t* p = out.data();
  auto put16 = [&](size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v & 0xFF);
    p[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  put16(0, 0x0001);  // CMDTYPE_SET_SURFACE_BITS
  put16(2, bm.x);
  put16(4, bm.y);
  put16(6, std::uint32_t(bm.x) + bm.width);
  put16(8, std::uint32_t(bm.y) + bm.height);
  p[10] = 32;  // bpp
  p[11] = 0;   // flags
  p[12] = 0;   // reserved
  p[13] = codec_id;
  put16(14, bm.width);
  put16(16, bm.height);
  put16(18, static_cast<std::uint32_t>(payload.size() & 0xFFFF));
  put16(20, static_cast<std::uint32_t>(payload.size() >> 16));
  if (!payload.empty()) std::memcpy(p + 22, payload.data(), payload.size());
  return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::SurfaceCommands), std::move(out));
}

base::Result<UpdateFragmenter> BitmapHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  auto view = view_of(bm);
  if (!view) return std::move(view).take_error().context("bitmap encode error");
  auto o = view->order;
  codecs::planar::Image img{view->data, view->stride, bm.width, bm.height,
                            codecs::planar::ChannelOrder{o.r, o.g, o.b}};
  if (auto st = encoder.encode_bitmap_update(img, bm.x, bm.y, out); !st)
    return std::move(st).take_error().context("bitmap encode error");
  return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::Bitmap), std::move(out));
}

base::Result<UpdateFragmenter> RemoteFxHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  auto view = view_of(bm);
  if (!view) return std::move(view).take_error().context("RemoteFX encode error");
  // The encoder reports its own failures under "RemoteFX encode error".
  if (auto st = encoder->encode(*view, scratch); !st) return std::move(st).take_error();
  return set_surface_bits(bm, codec_id, scratch.bytes(), std::move(out));
}

base::Result<UpdateFragmenter> QoiHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  auto view = view_of(bm);
  if (!view) return std::move(view).take_error();
  if (auto st = codecs::qoi_encode(*view, scratch); !st) return std::move(st).take_error();
  return set_surface_bits(bm, codec_id, scratch.bytes(), std::move(out));
}

base::Result<UpdateFragmenter> QoizHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  auto view = view_of(bm);
  if (!view) return std::move(view).take_error();
  if (auto st = encoder->encode(*view, scratch); !st) return std::move(st).take_error();
  return set_surface_bits(bm, codec_id, scratch.bytes(), std::move(out));
}

base::Result<UpdateFragmenter> NsCodecHandler::handle(const BitmapUpdate& bm, base::Bytes out) {
  auto view = view_of(bm);
  if (!view) return std::move(view).take_error();
  if (auto st = encoder->encode(*view, scratch); !st) return std::move(st).take_error();
  return set_surface_bits(bm, codec_id, scratch.bytes(), std::move(out));
}

// ---- codec choice ------------------------------------------------------------------------

CodecWanted wanted_codec(std::uint32_t surface_flags, const UpdateEncoderCodecs& codecs) {
  if (!(surface_flags & kSurfCmdsSetSurfaceBits)) return CodecWanted::Bitmap;
  if (codecs.qoiz) return CodecWanted::Qoiz;
  if (codecs.qoi) return CodecWanted::Qoi;
  if (codecs.remotefx) return CodecWanted::RemoteFx;
  if (codecs.nscodec) return CodecWanted::NsCodec;
  return CodecWanted::None;
}

std::string_view codec_name(CodecWanted c) {
  switch (c) {
    case CodecWanted::None:
      return "raw surface bits";
    case CodecWanted::Bitmap:
      return "plain bitmap";
    case CodecWanted::RemoteFx:
      return "RemoteFX";
    case CodecWanted::Qoi:
      return "QOI";
    case CodecWanted::Qoiz:
      return "QOIZ";
    case CodecWanted::NsCodec:
      return "NSCodec";
  }
  return "unknown";
}

base::Result<UpdateEncoder> UpdateEncoder::create(DesktopSize desktop, std::uint32_t surface_flags,
                                                  const UpdateEncoderCodecs& codecs,
                                                  std::uint32_t max_request_size,
                                                  std::shared_ptr<runtime::BlockingPool> pool) {
  UpdateEncoder e;
  e.desktop_ = desktop;
  e.max_request_size_ = max_request_size;
  e.pool_ = std::move(pool);
  auto wanted = wanted_codec(surface_flags, codecs);
  if (wanted == CodecWanted::NsCodec)
    KX_DEBUG(kTarget, "NSCodec encoder selected for this session",
             kv("codec_id", codecs.nscodec->codec_id),
             kv("color_loss_level", codecs.nscodec->color_loss_level));
  e.codec_ = wanted;
  switch (wanted) {
    case CodecWanted::None:
      e.updater_ = NoneHandler{};
      break;
    case CodecWanted::Bitmap:
      e.updater_ = BitmapHandler{codecs::planar::PlanarEncoder()};
      break;
    case CodecWanted::Qoiz: {
      auto enc = codecs::QoizEncoder::create();
      if (!enc) return std::move(enc).take_error();
      e.updater_ = QoizHandler{*codecs.qoiz, std::move(*enc), {}};
      break;
    }
    case CodecWanted::Qoi:
      e.updater_ = QoiHandler{*codecs.qoi, {}};
      break;
    case CodecWanted::RemoteFx: {
      auto mode = codecs.remotefx->entropy == RfxEntropy::Rlgr1 ? codecs::RlgrMode::rlgr1
                                                                : codecs::RlgrMode::rlgr3;
      e.updater_ =
          RemoteFxHandler{codecs.remotefx->codec_id,
                          std::make_unique<codecs::RfxEncoder>(mode, desktop.width, desktop.height),
                          {}};
      break;
    }
    case CodecWanted::NsCodec:
      e.updater_ =
          NsCodecHandler{codecs.nscodec->codec_id,
                         std::make_unique<codecs::NsCodecEncoder>(codecs.nscodec->color_loss_level),
                         {}};
      break;
  }
  return e;
}

void UpdateEncoder::set_desktop_size(DesktopSize size) {
  desktop_ = size;
  // The next RemoteFX frame announces the new channel size.
  if (updater_)
    if (auto* rfx = std::get_if<RemoteFxHandler>(&*updater_))
      rfx->encoder->set_desktop_size(size.width, size.height);
}

void UpdateEncoder::recycle(UpdateFragmenter&& f) {
  auto b = f.take_data();
  if (b.capacity() > spare_.capacity()) spare_ = std::move(b);
}

// ---- diffs -------------------------------------------------------------------------------

std::vector<DiffRect> bitmap_diffs(const Framebuffer* fb, const BitmapUpdate& bm) {
  std::vector<DiffRect> out;
  if (!fb) {
    out.push_back({0, 0, bm.width, bm.height});
    return out;
  }
  if (bm.x >= fb->width || bm.y >= fb->height) return out;
  const size_t w = std::min<size_t>(size_t(bm.x) + bm.width, fb->width) - bm.x;
  const size_t h = std::min<size_t>(size_t(bm.y) + bm.height, fb->height) - bm.y;
  if (w == 0 || h == 0) return out;
  const size_t cols = (w + kTile - 1) / kTile;
  const size_t rows = (h + kTile - 1) / kTile;
  auto src = bm.data();
  std::vector<std::uint8_t> dirty(cols * rows, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      size_t tx = c * kTile, ty = r * kTile;
      size_t tw = std::min(kTile, w - tx), th = std::min(kTile, h - ty);
      for (size_t row = 0; row < th; ++row) {
        if (row_differs(*fb, bm, src, tx, ty, tw, row)) {
          dirty[r * cols + c] = 1;
          break;
        }
      }
    }
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      if (!dirty[r * cols + c]) continue;
      size_t c_end = c + 1;
      while (c_end < cols && dirty[r * cols + c_end]) ++c_end;
      size_t r_end = r + 1;
      while (r_end < rows) {
        bool all = true;
        for (size_t k = c; k < c_end && all; ++k) all = dirty[r_end * cols + k] != 0;
        if (!all) break;
        ++r_end;
      }
      for (size_t rr = r; rr < r_end; ++rr)
        for (size_t k = c; k < c_end; ++k) dirty[rr * cols + k] = 0;
      size_t x = c * kTile, y = r * kTile;
      size_t x_end = c_end == cols ? w : c_end * kTile;
      size_t y_end = r_end == rows ? h : r_end * kTile;
      out.push_back({x, y, x_end - x, y_end - y});
    }
  }
  return out;
}

void split_to_request_size(std::vector<DiffRect>& rects, size_t max_request_size) {
  std::vector<DiffRect> out;
  out.reserve(rects.size());
  for (const auto& r : rects) {
    if (r.width * 4 * r.height <= max_request_size || r.width == 0 || r.height == 0) {
      out.push_back(r);
      continue;
    }
    size_t band_rows = std::max<size_t>(1, max_request_size / (r.width * 4));
    for (size_t y = 0; y < r.height; y += band_rows) {
      size_t bh = std::min(band_rows, r.height - y);
      size_t piece_cols = std::max<size_t>(1, max_request_size / (bh * 4));
      for (size_t x = 0; x < r.width; x += piece_cols) {
        size_t pw = std::min(piece_cols, r.width - x);
        out.push_back({r.x + x, r.y + y, pw, bh});
      }
    }
  }
  rects = std::move(out);
}

void UpdateEncoder::update_framebuffer(const BitmapUpdate& bm, const std::vector<DiffRect>& diffs) {
  if (bm.x == 0 && bm.y == 0 && bm.width == desktop_.width && bm.height == desktop_.height) {
    Framebuffer fb;
    fb.stride = bm.stride;
    fb.format = bm.format;
    fb.width = bm.width;
    fb.height = bm.height;
    auto d = bm.data();
    if (framebuffer_ && framebuffer_->data.capacity() >= d.size())
      fb.data = std::move(framebuffer_->data);
    fb.data.assign(d.begin(), d.end());
    framebuffer_ = std::move(fb);
    return;
  }
  if (!framebuffer_) return;
  for (const auto& r : diffs) {
    if (r.x > 0xFFFF || r.y > 0xFFFF || r.width == 0 || r.height == 0 || r.width > 0xFFFF ||
        r.height > 0xFFFF)
      continue;
    auto sub = bm.sub(static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
                      static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height));
    if (sub) framebuffer_->update(*sub);
  }
}

void UpdateEncoder::absorb(const BitmapUpdate& bm) {
  if (size_t(desktop_.width) < size_t(bm.x) + bm.width ||
      size_t(desktop_.height) < size_t(bm.y) + bm.height)
    return;
  update_framebuffer(bm, {DiffRect{0, 0, bm.width, bm.height}});
}

void warn_slow_encode(std::string_view name, std::uint64_t ms) {
  static std::atomic<std::uint64_t> count{0};
  auto prev = count.fetch_add(1, std::memory_order_relaxed);
  if (prev < 50 || prev % 100 == 0)
    KX_WARN(kTarget, fmt::format("{} took {} ms! (count: {})", name, ms, prev));
}

asio::awaitable<base::Result<UpdateFragmenter>> UpdateEncoder::bitmap(BitmapUpdate sub) {
  if (!updater_) co_return base::Error("internal error: no bitmap codec");
  // The blocking pool keeps its jobs in copyable wrappers and the codecs own move-only state,
  // so the job holds them through a shared cell (only this job uses it).
  struct JobState {
    BitmapUpdater codec;
    BitmapUpdate sub;
    base::Bytes out;
  };
  auto state =
      std::make_shared<JobState>(JobState{std::move(*updater_), std::move(sub), std::move(spare_)});
  auto job = [state]() {
    auto& codec = state->codec;
    auto t0 = std::chrono::steady_clock::now();
    auto r =
        std::visit([&](auto& h) { return h.handle(state->sub, std::move(state->out)); }, codec);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms > 10) warn_slow_encode("Encoding bitmap", static_cast<std::uint64_t>(ms));
    return std::make_pair(std::move(codec), std::move(r));
  };
  updater_.reset();
  encoding_ = true;
  if (pool_) {
    auto res = co_await runtime::spawn_blocking(*pool_, std::move(job));
    updater_ = std::move(res.first);
    encoding_ = false;
    co_return std::move(res.second);
  }
  auto res = job();
  updater_ = std::move(res.first);
  encoding_ = false;
  co_return std::move(res.second);
}

// ---- pointers ----------------------------------------------------------------------------

base::Result<UpdateFragmenter> color_pointer_update(const ColorPointer& p) {
  rdp::core::ColorPointerUpdate u{p.cache_index, p.hot_x,    p.hot_y,   p.width,
                                  p.height,      p.xor_mask, p.and_mask};
  base::ByteWriter w;
  auto st = rdp::core::encode_color_pointer(u, w);
  if (!st) return std::move(st).take_error();
  return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::ColorPointer), w.take());
}

namespace {

// Nearest-neighbour shrink of a straight-RGBA sprite to fit kMaxPlainPointer on both sides.
RgbaPointer shrink_pointer(const RgbaPointer& p) {
  const double f = double(kMaxPlainPointer) / double(std::max(p.width, p.height));
  RgbaPointer out;
  out.cache_index = p.cache_index;
  out.width = static_cast<std::uint16_t>(
      std::clamp(std::floor(p.width * f), 1.0, double(kMaxPlainPointer)));
  out.height = static_cast<std::uint16_t>(
      std::clamp(std::floor(p.height * f), 1.0, double(kMaxPlainPointer)));
  out.hot_x = static_cast<std::uint16_t>(std::min<double>(std::floor(p.hot_x * f), out.width - 1));
  out.hot_y = static_cast<std::uint16_t>(std::min<double>(std::floor(p.hot_y * f), out.height - 1));
  out.data.resize(size_t(out.width) * out.height * 4);
  for (size_t y = 0; y < out.height; ++y) {
    const size_t sy =
        std::min<size_t>(p.height - 1, static_cast<size_t>(double(y) * p.height / out.height));
    for (size_t x = 0; x < out.width; ++x) {
      const size_t sx =
          std::min<size_t>(p.width - 1, static_cast<size_t>(double(x) * p.width / out.width));
      std::memcpy(&out.data[(y * out.width + x) * 4], &p.data[(sy * p.width + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace

base::Result<UpdateFragmenter> rgba_pointer_update(const RgbaPointer& in,
                                                   std::uint16_t large_pointer_flags) {
  const size_t in_row = size_t(in.width) * 4;
  if (in.data.size() < in_row * in.height)
    return base::Error("pointer data shorter than its shape");
  const bool large = in.width > kMaxPlainPointer || in.height > kMaxPlainPointer;
  std::optional<RgbaPointer> shrunk;
  if (large && !(large_pointer_flags & kLargePointerFlag384)) shrunk = shrink_pointer(in);
  const RgbaPointer& p = shrunk ? *shrunk : in;
  rdp::core::NewPointerUpdate u;
  u.xor_bpp = 32;
  // The cursor comes as straight RGBA, top row first; a 32-bpp XOR mask is BGRA with its rows
  // bottom-up (MS-RDPBCGR TS_COLORPOINTERATTRIBUTE).
  const size_t row = size_t(p.width) * 4;
  base::Bytes xor_mask(row * p.height);
  for (size_t y = 0; y < p.height; ++y) {
    const std::uint8_t* src = p.data.data() + (size_t(p.height) - 1 - y) * row;
    std::uint8_t* dst = xor_mask.data() + y * row;
    for (size_t x = 0; x < row; x += 4) {
      dst[x] = src[x + 2];
      dst[x + 1] = src[x + 1];
      dst[x + 2] = src[x];
      dst[x + 3] = src[x + 3];
    }
  }
  base::ByteWriter w;
  if (large && !shrunk) {
    rdp::core::LargePointerUpdate lu;
    lu.xor_bpp = 32;
    lu.cache_index = p.cache_index;
    lu.hot_x = p.hot_x;
    lu.hot_y = p.hot_y;
    lu.width = p.width;
    lu.height = p.height;
    lu.xor_mask = std::move(xor_mask);
    rdp::core::encode_large_pointer(lu, w);
    return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::LargePointer), w.take());
  }
  u.color = {p.cache_index, p.hot_x, p.hot_y, p.width, p.height, std::move(xor_mask), {}};
  auto st = rdp::core::encode_new_pointer(u, w);
  if (!st) return std::move(st).take_error();
  return UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::NewPointer), w.take());
}

// ---- iteration ---------------------------------------------------------------------------

asio::awaitable<std::optional<base::Result<UpdateFragmenter>>> EncoderIter::next() {
  using Item = std::optional<base::Result<UpdateFragmenter>>;
  for (;;) {
    auto state = std::exchange(state_, Ended{});
    if (auto* s = std::get_if<Start>(&state)) {
      auto& u = s->update;
      if (std::holds_alternative<DesktopSize>(u)) co_return Item{};
      if (auto* pp = std::get_if<PointerPosition>(&u)) {
        base::Bytes d{
            static_cast<std::uint8_t>(pp->x & 0xFF), static_cast<std::uint8_t>(pp->x >> 8),
            static_cast<std::uint8_t>(pp->y & 0xFF), static_cast<std::uint8_t>(pp->y >> 8)};
        co_return Item(UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::PointerPosition),
                                        std::move(d)));
      }
      if (std::holds_alternative<HidePointer>(u))
        co_return Item(UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::PointerHidden), {}));
      if (std::holds_alternative<DefaultPointer>(u))
        co_return Item(
            UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::PointerDefault), {}));
      if (auto* cp = std::get_if<CachedPointer>(&u)) {
        base::Bytes d{static_cast<std::uint8_t>(cp->cache_index & 0xFF),
                      static_cast<std::uint8_t>(cp->cache_index >> 8)};
        co_return Item(
            UpdateFragmenter(code_of(rdp::core::FastPathUpdateCode::CachedPointer), std::move(d)));
      }
      if (auto* c = std::get_if<ColorPointer>(&u)) co_return Item(color_pointer_update(*c));
      if (auto* c = std::get_if<RgbaPointer>(&u))
        co_return Item(rgba_pointer_update(*c, encoder_->large_pointer_flags_));
      auto& bm = std::get<BitmapUpdate>(u);
      auto& enc = *encoder_;
      if (size_t(enc.desktop_.width) < size_t(bm.x) + bm.width ||
          size_t(enc.desktop_.height) < size_t(bm.y) + bm.height) {
        KX_DEBUG(kTarget,
                 fmt::format(
                     "Dropping bitmap update that exceeds desktop size: bitmap ({}, {}) {}x{} vs "
                     "desktop {}x{}",
                     bm.x, bm.y, bm.width, bm.height, enc.desktop_.width, enc.desktop_.height));
        co_return Item{};
      }
      if (!enc.sends_bitmaps()) co_return Item{};
      auto diffs = bitmap_diffs(enc.framebuffer(), bm);
      split_to_request_size(diffs, enc.max_request_size_);
      state_ = BitmapDiffs{std::move(diffs), std::move(bm), 0};
      continue;
    }
    if (auto* d = std::get_if<BitmapDiffs>(&state)) {
      if (d->pos >= d->diffs.size()) {
        encoder_->update_framebuffer(d->bitmap, d->diffs);
        co_return Item{};
      }
      const auto& r = d->diffs[d->pos];
      auto x = to_u16(r.x, "x");
      if (!x) co_return Item(std::move(x).take_error());
      auto y = to_u16(r.y, "y");
      if (!y) co_return Item(std::move(y).take_error());
      auto w = to_u16(r.width, "width");
      if (!w) co_return Item(std::move(w).take_error());
      auto h = to_u16(r.height, "height");
      if (!h) co_return Item(std::move(h).take_error());
      if (*w == 0) co_return Item(base::Error("rectangle width cannot be zero"));
      if (*h == 0) co_return Item(base::Error("rectangle height cannot be zero"));
      auto sub = d->bitmap.sub(*x, *y, *w, *h);
      if (!sub) {
        KX_WARN(kTarget, "Failed to extract bitmap subregion");
        co_return Item{};
      }
      d->pos += 1;
      state_ = std::move(*d);
      co_return Item(co_await encoder_->bitmap(std::move(*sub)));
    }
    co_return Item{};
  }
}

}  // namespace tessel
