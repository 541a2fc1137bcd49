#include "client/src/graphics.hpp"

#include <algorithm>

#include "common/base/log.hpp"
#include "common/rdp/core/output_updates.hpp"

namespace kx_rdp::graphics {
namespace {

namespace core = rdp::core;
namespace dec = codecs::rdp_decode;
constexpr std::string_view kTarget = "kx_rdp::graphics";

base::Status picture_refused(base::Error e) { return std::move(e).with_code(kPictureRefused); }

}  // namespace

Graphics::Graphics(std::uint16_t width, std::uint16_t height, std::uint8_t rfx_codec_id,
                   bool software_pointer)
    : width_(width),
      height_(height),
      rfx_codec_id_(rfx_codec_id),
      software_pointer_(software_pointer) {}

std::optional<ChangedRect> Graphics::pointer_rect() const {
  if (!software_pointer_ || !shape_ || !pointer_visible_ || !position_known_ || image_.data.empty())
    return {};
  const int left = int(pointer_x_) - shape_->hot_x, top = int(pointer_y_) - shape_->hot_y;
  const int right = std::min(left + int(shape_->width), int(image_.width)) - 1;
  const int bottom = std::min(top + int(shape_->height), int(image_.height)) - 1;
  const int l = std::max(left, 0), t = std::max(top, 0);
  if (right < l || bottom < t) return {};
  return ChangedRect{std::uint16_t(l), std::uint16_t(t), std::uint16_t(right),
                     std::uint16_t(bottom)};
}

// Draws the shape over the image within `r` (a part of the drawn rectangle). Its colours are
// premultiplied by its alpha: each is the pointer's plus the picture's times (255 - alpha).
void Graphics::blend_pointer(const ChangedRect& r) {
  const int left = int(pointer_x_) - shape_->hot_x, top = int(pointer_y_) - shape_->hot_y;
  for (int y = r.top; y <= r.bottom; ++y) {
    const std::uint8_t* src =
        shape_->pixels.data() + (size_t(y - top) * shape_->width + size_t(r.left - left)) * 4;
    std::uint8_t* dst = image_.data.data() + (size_t(y) * image_.width + r.left) * 4;
    for (int x = r.left; x <= r.right; ++x, src += 4, dst += 4) {
      const unsigned a = src[3];
      for (int c = 0; c < 3; ++c)
        dst[c] = std::uint8_t(std::min(255u, src[c] + (dst[c] * (255 - a) + 127) / 255));
    }
  }
}

void Graphics::lift_pointer(std::vector<Output>& out) {
  if (!drawn_) return;
  const ChangedRect r = *drawn_;
  const size_t row = size_t(r.right - r.left + 1) * 4;
  for (int y = r.top; y <= r.bottom; ++y)
    std::copy_n(under_.data() + size_t(y - r.top) * row, row,
                image_.data.data() + (size_t(y) * image_.width + r.left) * 4);
  drawn_.reset();
  out.emplace_back(Changed{r});
}

void Graphics::drop_pointer(std::vector<Output>& out) {
  auto r = pointer_rect();
  if (!r) return;
  const size_t row = size_t(r->right - r->left + 1) * 4;
  under_.resize(row * (r->bottom - r->top + 1));
  for (int y = r->top; y <= r->bottom; ++y)
    std::copy_n(image_.data.data() + (size_t(y) * image_.width + r->left) * 4, row,
                under_.data() + size_t(y - r->top) * row);
  blend_pointer(*r);
  drawn_ = r;
  out.emplace_back(Changed{*r});
}

void Graphics::redraw_under(const ChangedRect& changed) {
  if (!drawn_) return;
  const ChangedRect& d = *drawn_;
  const int l = std::max(changed.left, d.left), t = std::max(changed.top, d.top);
  const int r = std::min(changed.right, d.right), b = std::min(changed.bottom, d.bottom);
  if (r < l || b < t) return;
  const size_t row = size_t(d.right - d.left + 1) * 4;
  const size_t n = size_t(r - l + 1) * 4;
  for (int y = t; y <= b; ++y)
    std::copy_n(image_.data.data() + (size_t(y) * image_.width + l) * 4, n,
                under_.data() + size_t(y - d.top) * row + size_t(l - d.left) * 4);
  blend_pointer(
      ChangedRect{std::uint16_t(l), std::uint16_t(t), std::uint16_t(r), std::uint16_t(b)});
}

void Graphics::move_pointer(std::uint16_t x, std::uint16_t y, std::vector<Output>& out) {
  if (!software_pointer_ || (position_known_ && x == pointer_x_ && y == pointer_y_)) return;
  lift_pointer(out);
  pointer_x_ = x;
  pointer_y_ = y;
  position_known_ = true;
  drop_pointer(out);
}

void Graphics::prepare() {
  if (width_ == 0 || height_ == 0) return;
  image_.prepare(width_, height_);
  decoder_.prepare(width_, height_);
}

void Graphics::ensure_image(std::vector<Output>& out) {
  if (!image_.data.empty() || width_ == 0 || height_ == 0) return;
  image_.reset(width_, height_);
  drop_pointer(out);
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
  lift_pointer(out);
  shape_ = shape;
  pointer_visible_ = true;
  drop_pointer(out);
  return {};
}

base::Status Graphics::update(std::uint8_t code, base::ByteView data, std::vector<Output>& out) {
  using Code = core::FastPathUpdateCode;
  switch (static_cast<Code>(code)) {
    case Code::Bitmap: {
      auto u = KX_TRY(core::decode_bitmap_update(data));
      ensure_image(out);
      for (const auto& b : u.rectangles) {
        auto r = decoder_.bitmap(image_, b.dest_left, b.dest_top, b.dest_right, b.dest_bottom,
                                 b.width, b.height, b.bits_per_pixel,
                                 (b.flags & core::kBitmapCompression) != 0, b.data);
        if (!r) return picture_refused(std::move(r).take_error());
        if (*r) {
          redraw_under(**r);
          out.emplace_back(Changed{**r});
        }
      }
      return {};
    }
    case Code::SurfaceCommands: {
      auto cmds = KX_TRY(core::decode_surface_commands(data));
      ensure_image(out);
      for (const auto& c : cmds) {
        const auto* s = std::get_if<core::SurfaceBitsCommand>(&c);
        if (!s) continue;
        const auto& bm = s->bitmap;
        const bool rfx = rfx_codec_id_ != 0 && bm.codec_id == rfx_codec_id_;
        if (!rfx && bm.codec_id != 0) {
          KX_DEBUG(kTarget, "surface bits of an unknown codec ignored", kv("codec", bm.codec_id));
          continue;
        }
        auto r = decoder_.surface_bits(image_, s->dest_left, s->dest_top, bm.width, bm.height, rfx,
                                       bm.data);
        if (!r) return picture_refused(std::move(r).take_error());
        if (*r) {
          redraw_under(**r);
          out.emplace_back(Changed{**r});
        }
      }
      return {};
    }
    case Code::PointerHidden:
      out.emplace_back(PointerHidden{});
      lift_pointer(out);
      pointer_visible_ = false;
      return {};
    case Code::PointerDefault:
      // The system's pointer is not one this client can draw: none is drawn.
      out.emplace_back(PointerDefault{});
      lift_pointer(out);
      shape_.reset();
      return {};
    case Code::PointerPosition: {
      auto p = KX_TRY(core::decode_pointer_position(data));
      out.emplace_back(PointerPosition{p.x, p.y});
      move_pointer(p.x, p.y, out);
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
      lift_pointer(out);
      shape_ = it->second;
      pointer_visible_ = true;
      drop_pointer(out);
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
