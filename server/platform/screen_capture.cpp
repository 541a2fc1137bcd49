#include "server/platform/screen_capture.hpp"

#include <algorithm>

#include "common/base/env.hpp"
#include "server/platform/displays.hpp"

namespace quorix::platform {

void FrameSlot::park(CaptureFrame frame) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    while (frames_.size() > capacity_) {
      // The oldest frame is dropped; what it changed must still reach the session.
      CaptureFrame& next = frames_[1];
      if (!frames_.front().has_dirty) {
        next.has_dirty = false;
        next.dirty.clear();
      } else if (next.has_dirty) {
        next.dirty.insert(next.dirty.end(), frames_.front().dirty.begin(),
                          frames_.front().dirty.end());
      }
      frames_.pop_front();
    }
  }
  wake_.notify_one();
}

std::optional<CaptureFrame> FrameSlot::take() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  CaptureFrame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameSlot::stop() {
  stopped_.store(true, std::memory_order_release);
  wake_.notify_one();
}

size_t FrameSlot::pending() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void unpremultiply_argb(const std::uint32_t* argb, size_t count, std::uint8_t* rgba) {
  for (size_t i = 0; i < count; ++i) {
    std::uint32_t v = argb[i];
    std::uint32_t a = v >> 24;
    std::uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
    std::uint8_t* o = rgba + i * 4;
    if (a == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    if (a != 255) {
      auto un = [a](std::uint32_t c) {
        return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
      };
      r = un(r), g = un(g), b = un(b);
    }
    o[0] = static_cast<std::uint8_t>(r);
    o[1] = static_cast<std::uint8_t>(g);
    o[2] = static_cast<std::uint8_t>(b);
    o[3] = static_cast<std::uint8_t>(a);
  }
}

namespace {

std::string x11_name() { return base::env::get("DISPLAY").value_or(""); }

}  // namespace

ScreenCapture& screen_capture() {
  static std::unique_ptr<ScreenCapture> c = []() -> std::unique_ptr<ScreenCapture> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_capture(x11_name())) return x;
    }
    // QUORIX_SIM_FPS sets the synthetic desktop's rate; 0 keeps it still at its first frame, so
    // a client's picture can be compared with render_sim_desktop(w, h, 0).
    std::optional<std::uint32_t> fps;
    if (auto v = base::env::get("QUORIX_SIM_FPS")) {
      std::uint32_t n = 0;
      bool ok = !v->empty() && v->size() <= 4;
      for (char ch : *v) ok = ok && ch >= '0' && ch <= '9', n = n * 10 + std::uint32_t(ch - '0');
      if (ok) fps = n;
    }
    return std::make_unique<SimScreenCapture>(fps);
  }();
  return *c;
}

CursorSource& cursor_source() {
  static std::unique_ptr<CursorSource> c = []() -> std::unique_ptr<CursorSource> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_cursor(x11_name())) return x;
    }
    return std::make_unique<SimCursorSource>();
  }();
  return *c;
}

}  // namespace quorix::platform
