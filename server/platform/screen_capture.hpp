// ScreenCapture and CursorSource: the screen-capture framework the display source starts per
// connection (a stream of BGRA frames with dirty rectangles, scaled to the session size, or the
// older display stream of whole frames), and the system cursor's image and hot spot.
// `sim` renders a synthetic desktop that changes over time in a deterministic way; `x11`
// captures an X display (XShm + XDamage, XFixes for the cursor, polling XGetImage for the
// display stream).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/runtime/notify.hpp"
#include "server/platform/virtual_displays.hpp"

namespace quorix::platform {

// Frame status values of the capture framework.
enum class FrameStatus : std::uint8_t {
  Complete = 0,
  Idle = 1,
  Blank = 2,
  Suspended = 3,
  Started = 4,
  Stopped = 5
};

// A dirty rectangle in frame pixels, as the framework reports it (floating point).
struct DirtyRectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The pixels of one frame: BGRA, rows `stride` bytes apart. `data` may be empty (no base
// address) or shorter than height × stride (a broken producer): the session checks.
struct PixelBuffer {
  base::Bytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  size_t stride = 0;
};

struct CaptureFrame {
  FrameStatus status = FrameStatus::Complete;
  // Absent: the sample has no image buffer.
  std::shared_ptr<const PixelBuffer> image;
  // Without dirty-rectangle information the whole frame counts; with it, `dirty` lists the
  // changed rectangles (possibly none).
  bool has_dirty = false;
  std::vector<DirtyRectF> dirty;
  // A display-stream frame (always taken whole).
  bool whole_frame_stream = false;
  std::uint64_t sequence = 0;  // producer's frame counter, for tests
  // When the producer began reading this frame's pixels (latency measurements).
  std::chrono::steady_clock::time_point captured_at{};
};

// Where a running stream parks its frames for the session. A capture stream keeps at most
// `capacity` undelivered frames; the display stream keeps only the newest. A frame that is
// dropped to make room hands its dirty rectangles on to the next one, so no change is lost.
class FrameSlot {
 public:
  explicit FrameSlot(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void park(CaptureFrame frame);
  // The oldest frame not yet taken.
  std::optional<CaptureFrame> take();
  // Marks the stream stopped and wakes the waiter; frames already parked are still taken.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  size_t pending() const;
  runtime::Notify& wake() { return wake_; }

 private:
  mutable std::mutex mu_;
  std::deque<CaptureFrame> frames_;
  size_t capacity_;
  std::atomic<bool> stopped_{false};
  runtime::Notify wake_;
};

// How the stream is configured.
struct StreamConfig {
  DisplayId display = 0;
  std::uint32_t width = 0;  // output size in pixels
  std::uint32_t height = 0;
  std::uint32_t fps = 15;
  bool preserves_aspect = false;  // letterbox instead of stretch when scaling
  size_t queue_depth = 4;
};

// One running capture. Destroying it stops the producer.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual FrameSlot& slot() = 0;
  // Stops delivery (idempotent); an error is only reported, never fatal.
  virtual base::Status stop() = 0;
  // Asks for the picture on screen as one whole frame, soon, even when nothing has changed;
  // requests made before it is captured give one frame.
  virtual void refresh() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The capture stream of a display, with dirty rectangles when the output is not scaled.
  virtual base::Result<std::unique_ptr<CaptureStream>> start_stream(const StreamConfig& config) = 0;
  // The older display stream: whole frames only, newest frame kept.
  virtual base::Result<std::unique_ptr<CaptureStream>> start_display_stream(
      DisplayId display, std::uint32_t width, std::uint32_t height) = 0;
};

// One cursor sample: straight-alpha RGBA, rows top first, width × 4 bytes per row.
struct CursorImage {
  base::Bytes pixels;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The current system cursor, or nothing when it cannot be read now.
  virtual std::optional<CursorImage> sample() = 0;
};

// --- sim -------------------------------------------------------------------------------------

// The synthetic desktop: a fixed background, lines of text-like glyphs that scroll up one pixel
// per tick, a block that moves across, and a clock showing the tick number. Frame `tick` of a
// size is always the same picture.
void render_sim_desktop(std::uint32_t width, std::uint32_t height, std::uint64_t tick,
                        std::uint8_t* out, size_t stride);
// The rectangles that differ between frames tick − 1 and tick (tick ≥ 1).
std::vector<DirtyRectF> sim_desktop_changes(std::uint32_t width, std::uint32_t height,
                                            std::uint64_t tick);

// Renders the synthetic desktop. With `fps` 0 nothing runs by itself: each step() parks the next
// frame (for tests); otherwise a thread parks one frame per tick at that rate.
class SimScreenCapture final : public ScreenCapture {
 public:
  struct Control;  // shared with the streams it starts
  explicit SimScreenCapture(std::optional<std::uint32_t> fps_override = std::nullopt);
  ~SimScreenCapture() override;
  base::Result<std::unique_ptr<CaptureStream>> start_stream(const StreamConfig& config) override;
  base::Result<std::unique_ptr<CaptureStream>> start_display_stream(DisplayId display,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) override;
  // Manual mode: parks the next frame on every live stream.
  void step();
  // Faults for tests.
  void fail_start(std::optional<std::string> error);

 private:
  std::shared_ptr<Control> control_;
};

// A few cursor shapes (arrow, I-beam, hand) that change every `period_ticks` samples.
class SimCursorSource final : public CursorSource {
 public:
  explicit SimCursorSource(std::uint32_t period_samples = 30) : period_(period_samples) {}
  std::optional<CursorImage> sample() override;
  static CursorImage shape(std::uint32_t index);

 private:
  std::uint32_t period_;
  std::uint64_t samples_ = 0;
};

// --- x11 -------------------------------------------------------------------------------------

// Captures the X display `name` (empty: DISPLAY); the display ids are those of
// open_x11_displays. Nothing when the display cannot be opened.
std::unique_ptr<ScreenCapture> open_x11_capture(const std::string& name);
// The cursor of an X display through XFixes; nothing without XFixes.
std::unique_ptr<CursorSource> open_x11_cursor(const std::string& name);

// Converts XFixes' premultiplied ARGB (one pixel per 32-bit value) to straight RGBA.
void unpremultiply_argb(const std::uint32_t* argb, size_t count, std::uint8_t* rgba);

// --- selection -------------------------------------------------------------------------------

// The process's capture and cursor for the selected platform (sim when x11 cannot be opened).
ScreenCapture& screen_capture();
CursorSource& cursor_source();

}  // namespace quorix::platform
