#include "client/src/graphics.hpp"

#include "common/base/log.hpp"
#include "common/rdp/core/output_updates.hpp"

namespace kx_rdp::graphics {
namespace {

namespace core = rdp::core;
namespace dec = codecs::rdp_decode;
constexpr std::string_view kTarget = "kx_rdp::graphics";

}  // namespace

Graphics::Graphics(std::uint16_t width, std::uint16_t height, std::uint8_t rfx_codec_id)
    : width_(width), height_(height), rfx_codec_id_(rfx_codec_id) {}

void Graphics::ensure_image() {
  if (image_.data.empty() && width_ > 0 && height_ > 0) image_.reset(width_, height_);
}

base::Status Graphics::fastpath(base::ByteView pdu, std::vector<Output>& out) {
  KX_TRY(core::decode_fastpath_output_into(pdu, updates_));
  for (const auto& u : updates_) {
    auto done = reassembler_.push(u);
    if (!done) return std::move(done).take_error();
    if (!*done) continue;
    KX_TRY(update((*done)->code, (*done)->data, out));
  }
  return {};
}

base::Status Graphics::pointer(const PointerShape& shape, std::uint16_t cache_index,
                               std::vector<Output>& out) {
  if (cache_index >= kPointerCacheSize)
    return base::Error::msg("pointer cache index {} out of range", cache_index);
  cache_[cache_index] = shape;
  out.emplace_back(shape);
  return {};
}

base::Status Graphics::update(std::uint8_t code, base::ByteView data, std::vector<Output>& out) {
  using Code = core::FastPathUpdateCode;
  switch (static_cast<Code>(code)) {
    case Code::Bitmap: {
      auto u = KX_TRY(core::decode_bitmap_update(data));
      ensure_image();
      for (const auto& b : u.rectangles) {
        auto r = KX_TRY(decoder_.bitmap(image_, b.dest_left, b.dest_top, b.dest_right,
                                        b.dest_bottom, b.width, b.height, b.bits_per_pixel,
                                        (b.flags & core::kBitmapCompression) != 0, b.data));
        if (r) out.emplace_back(Changed{*r});
      }
      return {};
    }
    case Code::SurfaceCommands: {
      auto cmds = KX_TRY(core::decode_surface_commands(data));
      ensure_image();
      for (const auto& c : cmds) {
        const auto* s = std::get_if<core::SurfaceBitsCommand>(&c);
        if (!s) continue;
        const auto& bm = s->bitmap;
        const bool rfx = rfx_codec_id_ != 0 && bm.codec_id == rfx_codec_id_;
        if (!rfx && bm.codec_id != 0) {
          KX_DEBUG(kTarget, "surface bits of an unknown codec ignored", kv("codec", bm.codec_id));
          continue;
        }
        auto r = KX_TRY(decoder_.surface_bits(image_, s->dest_left, s->dest_top, bm.width,
                                              bm.height, rfx, bm.data));
        if (r) out.emplace_back(Changed{*r});
      }
      return {};
    }
    case Code::PointerHidden:
      out.emplace_back(PointerHidden{});
      return {};
    case Code::PointerDefault:
      out.emplace_back(PointerDefault{});
      return {};
    case Code::PointerPosition: {
      auto p = KX_TRY(core::decode_pointer_position(data));
      out.emplace_back(PointerPosition{p.x, p.y});
      return {};
    }
    case Code::CachedPointer: {
      auto p = KX_TRY(core::decode_cached_pointer(data));
      auto it = cache_.find(p.cache_index);
      if (it == cache_.end()) {
        KX_DEBUG(kTarget, "cached pointer not in the cache", kv("index", p.cache_index));
        return {};
      }
      out.emplace_back(it->second);
      return {};
    }
    case Code::ColorPointer:
    case Code::NewPointer: {
      core::ColorPointerUpdate c;
      std::uint16_t bpp = 24;
      if (static_cast<Code>(code) == Code::ColorPointer) {
        c = KX_TRY(core::decode_color_pointer(data));
      } else {
        auto n = KX_TRY(core::decode_new_pointer(data));
        bpp = n.xor_bpp;
        c = std::move(n.color);
      }
      auto px = KX_TRY(dec::pointer_rgba(bpp, c.width, c.height, c.xor_mask, c.and_mask));
      return pointer(PointerShape{c.width, c.height, c.hot_x, c.hot_y, std::move(px)},
                     c.cache_index, out);
    }
    case Code::LargePointer: {
      auto l = KX_TRY(core::decode_large_pointer(data));
      auto px = KX_TRY(dec::pointer_rgba(l.xor_bpp, l.width, l.height, l.xor_mask, l.and_mask));
      return pointer(PointerShape{l.width, l.height, l.hot_x, l.hot_y, std::move(px)},
                     l.cache_index, out);
    }
    default:
      return {};
  }
}

}  // namespace kx_rdp::graphics
