// The synthetic desktop of the sim platform and its cursor shapes.
#include <algorithm>
#include <cstring>
#include <thread>

#include "server/platform/screen_capture.hpp"

namespace quorix::platform {
namespace {

struct Box {
  std::uint32_t x, y, w, h;
};

// The three moving parts, clipped to the frame.
Box text_box(std::uint32_t w, std::uint32_t h) {
  std::uint32_t x = std::min<std::uint32_t>(40, w / 8), y = std::min<std::uint32_t>(40, h / 8);
  return {x, y, std::min<std::uint32_t>(640, w - x - std::min(w - x, w / 4)),
          std::min<std::uint32_t>(256, h / 2 - y)};
}
Box clock_box(std::uint32_t w, std::uint32_t h) {
  std::uint32_t bw = std::min<std::uint32_t>(120, w / 4), bh = std::min<std::uint32_t>(40, h / 8);
  return {w - bw, 0, bw, bh};
}
constexpr std::uint32_t kBlock = 48;
Box block_box(std::uint32_t w, std::uint32_t h, std::uint64_t tick) {
  std::uint32_t size = std::min({kBlock, w, h / 2});
  std::uint32_t span = w - size + 1;
  return {static_cast<std::uint32_t>((tick * 8) % span), h - h / 4 - size / 2, size, size};
}

inline std::uint32_t mix(std::uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return static_cast<std::uint32_t>(v);
}

inline void put(std::uint8_t* out, size_t stride, std::uint32_t x, std::uint32_t y, std::uint8_t b,
                std::uint8_t g, std::uint8_t r) {
  std::uint8_t* p = out + size_t(y) * stride + size_t(x) * 4;
  p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
}

// Seven-segment digits: bit i lights segment i (top, top-right, bottom-right, bottom,
// bottom-left, top-left, middle).
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

void render_sim_desktop(std::uint32_t w, std::uint32_t h, std::uint64_t tick, std::uint8_t* out,
                        size_t stride) {
  // Background: a quiet two-tone diagonal pattern.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      bool band = ((x + y) / 32) % 2 == 0;
      put(out, stride, x, y, band ? 0x70 : 0x68, band ? 0x50 : 0x4C, 0x30);
    }
  }
  // Text: glyph cells of 8 × 16 pixels from a hash of (line, column), scrolled up one pixel
  // per tick.
  Box t = text_box(w, h);
  for (std::uint32_t y = 0; y < t.h; ++y) {
    std::uint64_t ty = y + tick;
    std::uint64_t line = ty / 16;
    std::uint32_t gy = static_cast<std::uint32_t>(ty % 16);
    for (std::uint32_t x = 0; x < t.w; ++x) {
      std::uint32_t col = x / 8, gx = x % 8;
      std::uint32_t glyph = mix(line * 1000003 + col);
      bool blank = (glyph & 7) == 0 || (mix(line) % 80) < col;  // spaces and ragged line ends
      bool ink = !blank && gx >= 1 && gx <= 5 && gy >= 4 && gy <= 12 &&
                 ((glyph >> ((gy - 4) * 3 + (gx - 1) % 3)) & 1);
      if (ink)
        put(out, stride, t.x + x, t.y + y, 0x20, 0xE0, 0x20);
      else
        put(out, stride, t.x + x, t.y + y, 0x10, 0x10, 0x10);
    }
  }
  // The block.
  Box b = block_box(w, h, tick);
  for (std::uint32_t y = 0; y < b.h; ++y)
    for (std::uint32_t x = 0; x < b.w; ++x) put(out, stride, b.x + x, b.y + y, 0x20, 0x90, 0xF0);
  // The clock: the tick number in seven-segment digits, right-aligned.
  Box c = clock_box(w, h);
  for (std::uint32_t y = 0; y < c.h; ++y)
    for (std::uint32_t x = 0; x < c.w; ++x) put(out, stride, c.x + x, c.y + y, 0, 0, 0);
  std::uint64_t v = tick;
  const std::uint32_t dw = 14, dh = std::min<std::uint32_t>(28, c.h), gap = 4;
  for (std::uint32_t i = 0; (i + 1) * (dw + gap) <= c.w && dh >= 6; ++i) {
    std::uint8_t seg = kSegments[v % 10];
    std::uint32_t x0 = c.x + c.w - (i + 1) * (dw + gap);
    std::uint32_t y0 = c.y + (c.h - dh) / 2;
    auto fill = [&](std::uint32_t x, std::uint32_t y, std::uint32_t fw, std::uint32_t fh) {
      for (std::uint32_t yy = 0; yy < fh; ++yy)
        for (std::uint32_t xx = 0; xx < fw; ++xx)
          put(out, stride, x0 + x + xx, y0 + y + yy, 0x40, 0x40, 0xFF);
    };
    std::uint32_t half = dh / 2;
    if (seg & 0x01) fill(0, 0, dw, 2);
    if (seg & 0x02) fill(dw - 2, 0, 2, half);
    if (seg & 0x04) fill(dw - 2, half, 2, dh - half);
    if (seg & 0x08) fill(0, dh - 2, dw, 2);
    if (seg & 0x10) fill(0, half, 2, dh - half);
    if (seg & 0x20) fill(0, 0, 2, half);
    if (seg & 0x40) fill(0, half - 1, dw, 2);
    v /= 10;
    if (v == 0) break;
  }
}

std::vector<DirtyRectF> sim_desktop_changes(std::uint32_t w, std::uint32_t h, std::uint64_t tick) {
  std::vector<DirtyRectF> out;
  auto add = [&](Box b) {
    if (b.w && b.h) out.push_back({double(b.x), double(b.y), double(b.w), double(b.h)});
  };
  add(text_box(w, h));
  add(clock_box(w, h));
  add(block_box(w, h, tick - 1));
  add(block_box(w, h, tick));
  return out;
}

struct SimScreenCapture::Control {
  std::mutex mu;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> fail;
  std::vector<std::weak_ptr<struct SimStreamState>> streams;
};

struct SimStreamState {
  std::mutex mu;
  FrameSlot slot;
  std::uint32_t width, height;
  bool whole;
  std::uint64_t tick = 0;
  SimStreamState(size_t depth, std::uint32_t w, std::uint32_t h, bool whole_frames)
      : slot(depth), width(w), height(h), whole(whole_frames) {}

  // Renders and parks the next frame (the first one whole); `again` parks the last picture
  // once more, whole, without moving the desktop on.
  void emit(bool again = false) {
    std::lock_guard lock(mu);
    if (slot.stopped()) return;
    const std::uint64_t t = again && tick > 0 ? tick - 1 : tick;
    auto px = std::make_shared<PixelBuffer>();
    px->width = width;
    px->height = height;
    px->stride = size_t(width) * 4;
    px->data.resize(px->stride * height);
    render_sim_desktop(width, height, t, px->data.data(), px->stride);
    CaptureFrame f;
    f.image = std::move(px);
    f.sequence = t;
    f.whole_frame_stream = whole;
    if (!whole && t > 0 && t == tick) {
      f.has_dirty = true;
      f.dirty = sim_desktop_changes(width, height, t);
    }
    if (t == tick) ++tick;
    slot.park(std::move(f));
  }
};

namespace {

class SimStream final : public CaptureStream {
 public:
  SimStream(std::shared_ptr<SimStreamState> state, std::optional<std::uint32_t> fps)
      : state_(std::move(state)) {
    state_->emit();
    if (fps && *fps > 0) {
      auto period = std::chrono::nanoseconds(1'000'000'000 / *fps);
      thread_ = std::thread([s = state_, period] {
        auto next = std::chrono::steady_clock::now() + period;
        while (!s->slot.stopped()) {
          std::this_thread::sleep_until(next);
          next += period;
          s->emit();
        }
      });
    }
  }
  ~SimStream() override {
    (void)stop();
    if (thread_.joinable()) thread_.join();
  }
  FrameSlot& slot() override { return state_->slot; }
  base::Status stop() override {
    state_->slot.stop();
    return {};
  }
  void refresh() override { state_->emit(true); }

 private:
  std::shared_ptr<SimStreamState> state_;
  std::thread thread_;
};

}  // namespace

SimScreenCapture::SimScreenCapture(std::optional<std::uint32_t> fps_override)
    : control_(std::make_shared<Control>()) {
  control_->fps = fps_override;
}

SimScreenCapture::~SimScreenCapture() = default;

base::Result<std::unique_ptr<CaptureStream>> SimScreenCapture::start_stream(
    const StreamConfig& config) {
  std::lock_guard lock(control_->mu);
  if (control_->fail) return base::Error(*control_->fail);
  if (config.width == 0 || config.height == 0) return base::Error("stream size is zero");
  auto state =
      std::make_shared<SimStreamState>(config.queue_depth, config.width, config.height, false);
  control_->streams.push_back(state);
  std::optional<std::uint32_t> fps = control_->fps ? *control_->fps : config.fps;
  return std::unique_ptr<CaptureStream>(std::make_unique<SimStream>(state, fps));
}

base::Result<std::unique_ptr<CaptureStream>> SimScreenCapture::start_display_stream(
    DisplayId, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(control_->mu);
  if (control_->fail) return base::Error(*control_->fail);
  if (width == 0 || height == 0) return base::Error("stream size is zero");
  auto state = std::make_shared<SimStreamState>(1, width, height, true);
  control_->streams.push_back(state);
  return std::unique_ptr<CaptureStream>(
      std::make_unique<SimStream>(state, control_->fps.value_or(15)));
}

void SimScreenCapture::step() {
  std::vector<std::shared_ptr<SimStreamState>> live;
  {
    std::lock_guard lock(control_->mu);
    for (auto& w : control_->streams)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->emit();
}

void SimScreenCapture::fail_start(std::optional<std::string> error) {
  std::lock_guard lock(control_->mu);
  control_->fail = std::move(error);
}

CursorImage SimCursorSource::shape(std::uint32_t index) {
  CursorImage c;
  switch (index % 3) {
    case 0:  // arrow, 16 × 24, hot spot at the tip
      c.width = 16, c.height = 24, c.hot_x = 0, c.hot_y = 0;
      break;
    case 1:  // I-beam, 8 × 18, hot spot in the middle
      c.width = 8, c.height = 18, c.hot_x = 4, c.hot_y = 9;
      break;
    default:  // hand, 20 × 22, hot spot at the finger
      c.width = 20, c.height = 22, c.hot_x = 6, c.hot_y = 1;
      break;
  }
  c.pixels.assign(size_t(c.width) * c.height * 4, 0);
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      bool on = index % 3 == 0   ? x <= y / 2 + 1 && y < 18
                : index % 3 == 1 ? (x == 4 || y == 0 || y == c.height - 1u)
                                 : (x >= 4 && x <= 8) || (y >= 10 && x >= 2);
      bool edge = on && (x == 0 || y == 0 || x + 1 == c.width || y + 1 == c.height);
      std::uint8_t* p = c.pixels.data() + (size_t(y) * c.width + x) * 4;
      if (on) {
        std::uint8_t v = edge ? 0 : 0xFF;
        p[0] = p[1] = p[2] = v;
        p[3] = 0xFF;
      }
    }
  }
  return c;
}

std::optional<CursorImage> SimCursorSource::sample() {
  std::uint32_t index =
      static_cast<std::uint32_t>((samples_++ / std::max<std::uint32_t>(period_, 1)) % 3);
  return shape(index);
}

}  // namespace quorix::platform
