// The capture session: one connection's stream of display updates. Each call services a
// debounced client resize, samples the cursor, returns queued bitmap bands, and otherwise waits
// for the next captured frame and turns its dirty rectangles into bitmap updates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/base/clock.hpp"
#include "common/runtime/pool.hpp"
#include "server/platform/screen_capture.hpp"
#include "server/rdp/server/display.hpp"
#include "server/src/capture/cursor.hpp"
#include "server/src/h264/pipeline.hpp"
#include "server/src/input/input_handler.hpp"

namespace quorix::capture {

// Session desktop size: width << 16 | height.
using SharedSize = std::shared_ptr<std::atomic<std::uint32_t>>;

inline std::uint32_t pack(std::uint16_t w, std::uint16_t h) { return (std::uint32_t(w) << 16) | h; }
inline tessel::DesktopSize unpack(std::uint32_t v) {
  return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

// The latest live-resize request: written by MacDisplay::request_layout, claimed by the capture
// session once 400 ms have passed since the last request.
struct PendingResize {
  explicit PendingResize(const base::Clock& c = base::system_clock()) : clock(&c), epoch(c.now()) {}
  const base::Clock* clock;
  base::MonoTime epoch;
  std::atomic<std::uint64_t> stamp_ms{0};  // 0: nothing pending
  std::atomic<std::uint32_t> size{0};
  // Whole milliseconds since epoch (0 when the clock reads earlier).
  std::uint64_t elapsed_ms() const;
};

// A dirty rectangle in frame pixels.
struct DirtyRect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
};
// Packed as one 64-bit value: x bits 0–15, y 16–31, width 32–47, height 48–63.
inline std::uint64_t pack_rect(DirtyRect r) {
  return std::uint64_t(r.x) | std::uint64_t(r.y) << 16 | std::uint64_t(r.width) << 32 |
         std::uint64_t(r.height) << 48;
}

// Band buffers handed back by the encoder once it has let go of them, so a steady stream of
// frames allocates nothing.
class BandPool {
 public:
  std::shared_ptr<base::Bytes> get(size_t size);

 private:
  std::vector<std::shared_ptr<base::Bytes>> buffers_;
};

// Appends one BGRA bitmap update per band of at most 921,600 pixels for each rectangle; rows
// are copied out of `pixels` (into buffers of `pool` when given). Rectangles reaching outside
// `pixels` are clipped to it.
void push_dirty_bitmaps(std::deque<tessel::DisplayUpdate>& out,
                        std::span<const std::uint8_t> pixels, size_t stride,
                        const std::vector<DirtyRect>& rects, BandPool* pool = nullptr);

// The same bands as views into the captured frame itself (its stride, no copy): each band
// holds the frame, so the capture stream does not reuse its buffer before the encoder is done.
void push_frame_bitmaps(std::deque<tessel::DisplayUpdate>& out,
                        const std::shared_ptr<const platform::PixelBuffer>& frame,
                        const std::vector<DirtyRect>& rects);

// Rounds a framework rectangle to pixels (nearest, ties away from zero; negatives and NaN to 0)
// and clamps it to a W × H frame; nothing when it ends up empty.
std::optional<DirtyRect> to_pixels(const platform::DirtyRectF& r, std::uint32_t W, std::uint32_t H);

struct CaptureSessionParams {
  std::shared_ptr<platform::CaptureStream> stream;
  std::uint64_t registry_key = 0;
  platform::ScreenCapture* capture = nullptr;  // to restart the stream after a live resize
  platform::StreamConfig stream_config;        // how it was started
  bool display_stream = false;                 // the older whole-frame stream
  platform::CursorSource* cursor = nullptr;
  double cursor_scale = 1.0;
  bool force_full_frames = false;
  std::chrono::nanoseconds frame_interval{66'666'666};
  SharedSize size;
  std::shared_ptr<PendingResize> pending_resize;
  std::shared_ptr<std::atomic<bool>> reactivation_pin;
  std::shared_ptr<std::atomic<bool>> display_suppressed;
  const base::Clock* clock = &base::system_clock();
  // The H.264 pipeline, when enabled: frames go to it once the client's graphics channel is
  // ready, and to the bitmap path until then.
  std::shared_ptr<h264::EgfxPipeline> egfx;
  std::uint32_t flush_frames = 4;  // trailing re-submissions of the last frame after a change
  base::MonoTime seed_deadline{};  // until then a static screen seeds the pipeline
  // The A/V resync hotkey's video flag (taken only with the pipeline); may be null.
  std::shared_ptr<std::atomic<bool>> video_resync;
  // On-change key frames: a change of at least `keyframe_change_pct` percent of the frame (or
  // `keyframe_click_pct` within `keyframe_click_window` of the latest click) forces one.
  bool keyframe_on_change = false;
  std::uint64_t keyframe_change_pct = 20;
  std::uint64_t keyframe_click_pct = 5;
  std::chrono::milliseconds keyframe_click_window{400};
  std::shared_ptr<input::ClickStamp> last_click;  // may be null
  // How long the paused loop sleeps between checks while the client is minimised.
  std::chrono::milliseconds suppression_poll{100};
};

// The on-change key-frame rule over one frame's changed area: fires once per large change and
// re-arms only after a frame that changed less than half the threshold.
struct ChangeTrigger {
  bool armed = true;
  // `dirty_area` and `pixels` in pixels, `pct` in percent of the frame.
  bool fire(std::uint64_t dirty_area, std::uint64_t pixels, std::uint64_t pct);
};

class CaptureSession final : public tessel::RdpServerDisplayUpdates {
 public:
  static constexpr std::chrono::milliseconds kCursorInterval{66};
  static constexpr std::chrono::milliseconds kBitmapBatchInterval{66};
  static constexpr std::chrono::seconds kSuppressionGrace{1};
  // How long a refresh for the seed may take before it is asked for again.
  static constexpr std::chrono::milliseconds kSeedRefreshRetry{500};

  explicit CaptureSession(CaptureSessionParams p);
  ~CaptureSession() override;
  asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override;

  // Bytes kept for the H.264 pipeline (the held frame, the band buffers cut from it and the
  // held-back rectangles), for tests and diagnostics.
  size_t held_bytes() const;

 private:
  // Whether the frames still wait for the pipeline: it is configured and the client has not
  // declined it. At a decline, the held-back rectangles go out and what was kept for the
  // pipeline is released; frames then take the plain bitmap path.
  bool egfx_pending();
  bool egfx_configured() const { return p_.egfx && !declined_; }
  // A frame turned into queued updates, or an error for an unreadable pixel buffer.
  base::Status take_frame(platform::CaptureFrame frame);
  std::optional<tessel::DisplayUpdate> claim_resize();
  // When the wait timed out: the seed request of a static screen, and the flush
  // re-submissions of the held frame.
  asio::awaitable<void> resubmit_held();
  // A frame the pipeline can take (complete, readable, of the current size).
  bool egfx_frame(const platform::CaptureFrame& f) const;
  // Keeps the captured frame itself as `last_frame_`; the capture stream does not reuse a
  // buffer while it is held.
  void hold_reference(std::shared_ptr<const platform::PixelBuffer> frame);
  // Hands a frame to the pipeline from the submission thread, so the engine thread stays free
  // for input while it is converted and queued; true when the pipeline took it. With `hold`, a
  // frame the pipeline took (the caller's `submitted_`) becomes the last frame.
  asio::awaitable<base::Result<bool>> submit(std::span<const std::uint8_t> px, std::size_t stride,
                                             bool force, bool hold);
  void restart_stream(tessel::DesktopSize size);
  // The percentage the on-change rule uses now: the click threshold shortly after a click.
  std::uint64_t change_pct() const;
  // Emits the held-back rectangles from the last frame once the batching interval has passed.
  void emit_batched();

  CaptureSessionParams p_;
  std::deque<tessel::DisplayUpdate> pending_;
  std::optional<base::MonoTime> cursor_polled_at_;
  CursorState cursor_;
  bool first_frame_delivered_ = false;
  // H.264: the last frame (flush source, the pixels of held-back rectangles, whose bands are
  // views into it) and the trailing flushes still due. It is the captured frame itself, not a
  // copy: a copy would cost a frame buffer of its own beside the stream's.
  std::shared_ptr<const platform::PixelBuffer> last_frame_;
  // The frame a submit() with `hold` encodes, kept by the session while the job runs.
  std::shared_ptr<const platform::PixelBuffer> submitted_;
  // The pipeline took a frame on this session (from then on a suppression pauses capture).
  bool seeded_ = false;
  // Seeding a static screen: a bitmap frame went out during the seed window, so once the
  // pipeline is ready it needs the picture even if the screen never changes again. Nothing is
  // kept for it meanwhile (a client may still decline the pipeline); the stream is asked for
  // the picture on screen instead, and that frame starts the pipeline with a key frame.
  bool seed_wanted_ = false;
  bool seed_refresh_ = false;  // a refresh was asked for; the next frame taken is the seed
  std::optional<base::MonoTime> refresh_asked_at_;
  ChangeTrigger change_trigger_;
  std::optional<base::MonoTime> suppressed_since_;
  bool unsuppress_edge_ = false;  // the next encoded frame is a key frame
  // Bitmap batching while the pipeline is configured but not active.
  std::vector<DirtyRect> dirty_accum_;
  std::optional<base::MonoTime> bitmap_emitted_at_;
  std::uint32_t flush_remaining_ = 0;
  // The client declined the pipeline (checked at every frame).
  bool declined_ = false;
  std::unique_ptr<runtime::BlockingPool> submit_pool_;
};

}  // namespace quorix::capture
