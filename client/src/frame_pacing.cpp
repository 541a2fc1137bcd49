#include "client/src/frame_pacing.hpp"

#include <algorithm>

#include "client/src/png.hpp"
#include "common/base/log.hpp"

namespace kx_rdp::session {

void add_dirty(std::optional<DirtyRect>& dirty, const DirtyRect& r) {
  if (!dirty) {
    dirty = r;
    return;
  }
  dirty->left = std::min(dirty->left, r.left);
  dirty->top = std::min(dirty->top, r.top);
  dirty->right = std::max(dirty->right, r.right);
  dirty->bottom = std::max(dirty->bottom, r.bottom);
}

base::Status flush_dirty(const graphics::DesktopImage& image, bool webp,
                         std::optional<DirtyRect>& dirty, std::uint32_t& unacked,
                         PacingClock::time_point& last_frame, PacingClock::time_point now) {
  if (unacked >= kFramesInFlight) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_frame) < kForcedFrameAfter)
      return {};
    unacked = 0;
  }
  std::optional<DirtyRect> d;
  std::swap(d, dirty);
  if (!d || d->right < d->left || d->bottom < d->top || d->left >= image.width ||
      d->top >= image.height)
    return {};
  const auto w = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(image.width - 1u, d->right) - d->left + 1u);
  const auto h = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(image.height - 1u, d->bottom) - d->top + 1u);
  auto text = KX_TRY(png::rect_image_base64(image, d->left, d->top, w, h, webp));
  protocol::emit(protocol::Event{protocol::Event::Frame{
      d->left, d->top, w, h, webp ? protocol::FrameFormat::Webp : protocol::FrameFormat::Png,
      std::move(text)}});
  ++unacked;
  last_frame = now;
  return {};
}

std::optional<protocol::Event> pointer_event(const graphics::Output& o) {
  using protocol::PointerKind;
  protocol::ev::Pointer p;
  if (std::holds_alternative<graphics::PointerDefault>(o)) {
    p.kind = PointerKind::Default;
  } else if (std::holds_alternative<graphics::PointerHidden>(o)) {
    p.kind = PointerKind::Hidden;
  } else if (const auto* pos = std::get_if<graphics::PointerPosition>(&o)) {
    p.kind = PointerKind::Pos;
    p.x = pos->x;
    p.y = pos->y;
  } else if (const auto* s = std::get_if<graphics::PointerShape>(&o)) {
    auto text = png::pointer_png_base64(s->width, s->height, s->pixels);
    if (!text) {
      KX_DEBUG("kx_rdp::session", "pointer image not encoded",
               kv("error", text.error().to_string()));
      return std::nullopt;
    }
    p.kind = PointerKind::Shape;
    p.hot_x = s->hot_x;
    p.hot_y = s->hot_y;
    p.png = std::move(*text);
  } else {
    return std::nullopt;
  }
  return protocol::Event{std::move(p)};
}

}  // namespace kx_rdp::session
