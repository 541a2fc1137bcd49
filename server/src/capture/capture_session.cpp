// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/capture/capture_session.hpp"

#include <asio/this_coro.hpp>
#include <cmath>
#include <cstring>

#include "common/base/log.hpp"
#include "common/runtime/timer.hpp"
#include "server/src/capture/stream_registry.hpp"

namespace quorix::capture {
namespace {

constexpr std::string_view kTarget = "quorix::capture";
constexpr std::string_view kMacTarget = "quorix::capture::macos";
constexpr size_t kMaxBandPixels = 921'600;

// A pixel buffer whose rows can all be read.
bool usable(const platform::PixelBuffer& px) {
  return px.width > 0 && px.height > 0 && px.width <= 0xFFFF && px.height <= 0xFFFF &&
         !px.data.empty() && px.stride >= size_t(px.width) * 4 &&
         px.data.size() >= size_t(px.height - 1) * px.stride + size_t(px.width) * 4;
}

// A framework length truncated to whole pixels (negatives and NaN as 0), capped so that the
// products below cannot overflow.
std::uint64_t whole_pixels(double v) {
  if (!(v > 0)) return 0;
  return v >= 1e9 ? std::uint64_t(1e9) : static_cast<std::uint64_t>(v);
}

// Appends `add` to `into`, leaving out rectangles an earlier one already covers.
void merge_rects(std::vector<DirtyRect>& into, const std::vector<DirtyRect>& add) {
  auto covers = [](const DirtyRect& a, const DirtyRect& b) {
    return a.x <= b.x && a.y <= b.y &&
           std::uint32_t(a.x) + a.width >= std::uint32_t(b.x) + b.width &&
           std::uint32_t(a.y) + a.height >= std::uint32_t(b.y) + b.height;
  };
  for (const DirtyRect& r : add) {
    bool covered = false;
    for (const DirtyRect& have : into)
      if (covers(have, r)) {
        covered = true;
        break;
      }
    if (!covered) into.push_back(r);
  }
}

}  // namespace

bool ChangeTrigger::fire(std::uint64_t dirty_area, std::uint64_t pixels, std::uint64_t pct) {
  if (armed && pixels > 0 && dirty_area * 100 >= pct * pixels) {
    armed = false;
    return true;
  }
  if (pixels == 0 || dirty_area * 100 < std::max<std::uint64_t>(pct / 2, 1) * pixels) armed = true;
  return false;
}

std::uint64_t PendingResize::elapsed_ms() const {
  auto now = clock->now();
  if (now < epoch) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count());
}

std::shared_ptr<base::Bytes> BandPool::get(size_t size) {
  for (auto& b : buffers_) {
    // Sole holder: the encoder is done with it (a framebuffer that took the bytes over left
    // it empty, and resizing refills it).
    if (b.use_count() == 1) {
      b->resize(size);
      return b;
    }
  }
  auto b = std::make_shared<base::Bytes>(size);
  if (buffers_.size() < 8) buffers_.push_back(b);
  return b;
}

// Splits each rectangle into bands of at most kMaxBandPixels and hands each band to `emit`
// with its first row, its row count and the byte offset of its first pixel. Rows beyond the
// pixels end the band (and its rectangle) early: never garbage.
template <class Emit>
void for_each_band(const std::vector<DirtyRect>& rects, size_t size, size_t stride, Emit&& emit) {
  for (const DirtyRect& r : rects) {
    if (r.width == 0 || r.height == 0) continue;
    const size_t w = r.width;
    const size_t row_bytes = w * 4;
    const size_t band_rows = w * r.height > kMaxBandPixels ? kMaxBandPixels / w : r.height;
    for (size_t top = 0; top < r.height; top += band_rows) {
      const size_t rows = std::min<size_t>(band_rows, r.height - top);
      const size_t start = size_t(r.x) * 4 + (size_t(r.y) + top) * stride;
      size_t have = 0;
      while (have < rows && start + have * stride + row_bytes <= size) ++have;
      if (have == 0) break;
      emit(r, top, have, start);
      if (have < rows) break;
    }
  }
}

tessel::BitmapUpdate band_update(const DirtyRect& r, size_t top, size_t rows) {
  tessel::BitmapUpdate b;
  b.x = r.x;
  b.y = static_cast<std::uint16_t>(r.y + top);
  b.width = r.width;
  b.height = static_cast<std::uint16_t>(rows);
  b.format = tessel::PixelFormat::BgrA32;
  return b;
}

void push_dirty_bitmaps(std::deque<tessel::DisplayUpdate>& out,
                        std::span<const std::uint8_t> pixels, size_t stride,
                        const std::vector<DirtyRect>& rects, BandPool* pool) {
  for_each_band(
      rects, pixels.size(), stride, [&](const DirtyRect& r, size_t top, size_t rows, size_t start) {
        const size_t row_bytes = size_t(r.width) * 4;
        auto band =
            pool ? pool->get(row_bytes * rows) : std::make_shared<base::Bytes>(row_bytes * rows);
        for (size_t i = 0; i < rows; ++i)
          std::memcpy(band->data() + i * row_bytes, pixels.data() + start + i * stride, row_bytes);
        tessel::BitmapUpdate b = band_update(r, top, rows);
        b.stride = row_bytes;
        b.length = band->size();
        b.buffer = std::move(band);
        out.push_back(std::move(b));
      });
}

void push_frame_bitmaps(std::deque<tessel::DisplayUpdate>& out,
                        const std::shared_ptr<const platform::PixelBuffer>& frame,
                        const std::vector<DirtyRect>& rects) {
  if (!frame) return;
  const base::Bytes& pixels = frame->data;
  const size_t stride = frame->stride;
  // The bands only read the frame (an update's buffer is never written through while shared).
  const std::shared_ptr<base::Bytes> bytes(frame, const_cast<base::Bytes*>(&pixels));
  for_each_band(rects, pixels.size(), stride,
                [&](const DirtyRect& r, size_t top, size_t rows, size_t start) {
                  tessel::BitmapUpdate b = band_update(r, top, rows);
                  b.stride = stride;
                  b.buffer = bytes;
                  b.offset = start;
                  b.length = (rows - 1) * stride + size_t(r.width) * 4;
                  out.push_back(std::move(b));
                });
}

std::optional<DirtyRect> to_pixels(const platform::DirtyRectF& r, std::uint32_t W,
                                   std::uint32_t H) {
  auto conv = [](double v) -> std::uint64_t {
    if (!(v > 0)) return 0;  // negatives and NaN
    double rv = std::round(v);
    return rv >= 1e18 ? std::uint64_t(1e18) : std::uint64_t(rv);
  };
  std::uint64_t x = std::min<std::uint64_t>(conv(r.x), W);
  std::uint64_t y = std::min<std::uint64_t>(conv(r.y), H);
  std::uint64_t w = std::min<std::uint64_t>(conv(r.width), W - x);
  std::uint64_t h = std::min<std::uint64_t>(conv(r.height), H - y);
  if (w == 0 || h == 0) return std::nullopt;
  return DirtyRect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                   static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

CaptureSession::CaptureSession(CaptureSessionParams p) : p_(std::move(p)) {
  cursor_.scale = p_.cursor_scale;
  if (p_.egfx) {
    runtime::BlockingPool::Options o;
    o.max_threads = 1;
    o.name = "egfx-submit";
    submit_pool_ = std::make_unique<runtime::BlockingPool>(o);
  }
}

asio::awaitable<base::Result<bool>> CaptureSession::submit(std::span<const std::uint8_t> px,
                                                           std::size_t stride, bool force,
                                                           bool hold) {
  // The coroutine waits for the job, so nothing else touches this session meanwhile.
  auto r = co_await runtime::spawn_blocking(*submit_pool_, [this, px, stride, force, hold]() {
    auto res = p_.egfx->submit_bgra(px, stride, force);
    if (res && *res && hold) last_frame_ = submitted_;
    return res;
  });
  co_return r;
}

CaptureSession::~CaptureSession() {
  if (p_.stream) (void)p_.stream->stop();
  if (p_.registry_key) unregister_stream(p_.registry_key);
}

size_t CaptureSession::held_bytes() const {
  return (last_frame_ ? last_frame_->data.capacity() : 0) +
         dirty_accum_.capacity() * sizeof(DirtyRect);
}

bool CaptureSession::egfx_pending() {
  if (!p_.egfx) return false;
  const bool declined = p_.egfx->declined();
  if (declined && !declined_) {
    if (!dirty_accum_.empty()) push_frame_bitmaps(pending_, last_frame_, dirty_accum_);
    std::vector<DirtyRect>().swap(dirty_accum_);
    last_frame_.reset();
    KX_INFO(kMacTarget,
            "the client declined the graphics pipeline — frames go out as bitmaps, and the held "
            "frame and its band buffers are released");
  }
  declined_ = declined;
  return !declined_;
}

bool CaptureSession::egfx_frame(const platform::CaptureFrame& f) const {
  using platform::FrameStatus;
  if (f.status == FrameStatus::Idle || f.status == FrameStatus::Blank ||
      f.status == FrameStatus::Suspended || f.status == FrameStatus::Stopped || !f.image ||
      !usable(*f.image))
    return false;
  if (p_.size) {
    auto s = unpack(p_.size->load(std::memory_order_relaxed));
    if (f.image->width != s.width || f.image->height != s.height)
      return false;  // from before a resize
  }
  return true;
}

std::optional<tessel::DisplayUpdate> CaptureSession::claim_resize() {
  if (!p_.pending_resize) return std::nullopt;
  PendingResize& pr = *p_.pending_resize;
  std::uint64_t stamp = pr.stamp_ms.load(std::memory_order_relaxed);
  if (stamp == 0) return std::nullopt;
  if (p_.clock->now() < pr.epoch) return std::nullopt;
  std::uint64_t elapsed = pr.elapsed_ms();
  if ((elapsed > stamp ? elapsed - stamp : 0) <= 399) return std::nullopt;
  if (!pr.stamp_ms.compare_exchange_strong(stamp, 0)) return std::nullopt;
  auto s = unpack(pr.size.load(std::memory_order_relaxed));
  if (p_.size) p_.size->store(pack(s.width, s.height), std::memory_order_relaxed);
  if (p_.reactivation_pin) p_.reactivation_pin->store(true);
  if (p_.egfx) p_.egfx->reset_for_live_resize();
  KX_INFO(kMacTarget, "applying debounced client-driven resize", kv("w", s.width),
          kv("h", s.height));
  restart_stream(s);
  return tessel::DisplayUpdate(s);
}

void CaptureSession::restart_stream(tessel::DesktopSize s) {
  // The running stream delivers frames of the old size: start one at the new size, and send
  // its first frame whole.
  first_frame_delivered_ = false;
  pending_.clear();
  if (!p_.capture || !p_.stream) return;
  platform::StreamConfig c = p_.stream_config;
  c.width = s.width;
  c.height = s.height;
  auto started = p_.display_stream ? p_.capture->start_display_stream(c.display, c.width, c.height)
                                   : p_.capture->start_stream(c);
  if (!started) {
    KX_WARN(kTarget, "restarting capture at the new size failed; keeping the old stream",
            kv("error", started.error().to_string()));
    return;
  }
  (void)p_.stream->stop();
  if (p_.registry_key) unregister_stream(p_.registry_key);
  p_.stream = std::shared_ptr<platform::CaptureStream>(std::move(started).value());
  p_.stream_config = c;
  p_.registry_key = p_.display_stream ? 0 : register_stream(p_.stream);
}

std::uint64_t CaptureSession::change_pct() const {
  if (!p_.last_click) return p_.keyframe_change_pct;
  const std::uint64_t stamp = p_.last_click->stamp_ms.load(std::memory_order_relaxed);
  if (stamp == 0) return p_.keyframe_change_pct;
  const auto now = p_.clock->now();
  bool inside = true;  // a clock earlier than the stamp's start counts as inside
  if (now >= p_.last_click->epoch) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - p_.last_click->epoch).count());
    const std::uint64_t since = ms > stamp ? ms - stamp : 0;
    inside = since <= static_cast<std::uint64_t>(p_.keyframe_click_window.count());
  }
  return inside ? p_.keyframe_click_pct : p_.keyframe_change_pct;
}

void CaptureSession::emit_batched() {
  if (dirty_accum_.empty() || !bitmap_emitted_at_ || !last_frame_) return;
  if (p_.clock->now() - *bitmap_emitted_at_ < kBitmapBatchInterval) return;
  push_frame_bitmaps(pending_, last_frame_, dirty_accum_);
  dirty_accum_.clear();
  bitmap_emitted_at_ = p_.clock->now();
}

asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> CaptureSession::next_update() {
  using Out = base::Result<std::optional<tessel::DisplayUpdate>>;
  for (;;) {
    // The A/V resync hotkey: a key frame now (and a whole frame while the bitmap path still
    // carries the picture).
    if (p_.egfx && p_.video_resync && p_.video_resync->exchange(false)) {
      p_.egfx->force_idr();
      first_frame_delivered_ = false;
      KX_INFO("quorix::h264", "manual A/V resync (Ctrl+Alt+Shift+R): forcing an IDR keyframe");
    }
    // A deactivation–reactivation asked for by the pipeline's blank-screen recovery.
    if (p_.egfx) {
      if (std::uint32_t r = p_.egfx->take_reactivation_request()) {
        if (p_.reactivation_pin) p_.reactivation_pin->store(true);
        co_return Out(std::optional<tessel::DisplayUpdate>(tessel::DisplayUpdate(unpack(r))));
      }
    }
    // Debounced live resize.
    if (auto r = claim_resize()) co_return Out(std::move(r));
    // Cursor, at most every 66 ms; a change goes ahead of queued bands.
    auto now = p_.clock->now();
    if (p_.cursor && (!cursor_polled_at_ || now - *cursor_polled_at_ >= kCursorInterval)) {
      cursor_polled_at_ = now;
      if (auto ptr = sample_cursor(*p_.cursor, cursor_)) {
        co_return Out(std::optional<tessel::DisplayUpdate>(std::move(*ptr)));
      }
    }
    // Queue.
    if (!pending_.empty()) {
      tessel::DisplayUpdate u = std::move(pending_.front());
      pending_.pop_front();
      co_return Out(std::optional<tessel::DisplayUpdate>(std::move(u)));
    }
    // Minimised client: once the pipeline has taken a frame, a suppression that lasts 1 s
    // pauses frame delivery; the first frame after it is a key frame.
    if (seeded_ && p_.display_suppressed) {
      if (p_.display_suppressed->load(std::memory_order_relaxed)) {
        const auto t = p_.clock->now();
        if (!suppressed_since_) suppressed_since_ = t;
        if (t >= *suppressed_since_ && t - *suppressed_since_ >= kSuppressionGrace) {
          unsuppress_edge_ = true;
          flush_remaining_ = 0;
          co_await runtime::sleep_for(p_.suppression_poll);
          continue;
        }
      } else {
        suppressed_since_.reset();
      }
    }
    // A frame, or wait for one. The wait is bounded by the next cursor sample (so a cursor
    // change on a still screen is delivered) and by a pending resize.
    platform::FrameSlot& slot = p_.stream->slot();
    if (auto frame = slot.take()) {
      if (egfx_pending() && egfx_frame(*frame)) {
        // H.264 once the client's graphics channel is ready; the bitmap path until then.
        const platform::PixelBuffer& px = *frame->image;
        bool force = !first_frame_delivered_;
        if (p_.keyframe_on_change) {
          std::uint64_t dirty_area = 0;
          if (frame->has_dirty)
            for (const auto& d : frame->dirty)
              dirty_area += whole_pixels(d.width) * whole_pixels(d.height);
          if (change_trigger_.fire(dirty_area, std::uint64_t(px.width) * px.height, change_pct()))
            force = true;
        }
        if (seed_refresh_) force = true;  // the seed of a static screen: a key frame
        if (unsuppress_edge_) {
          unsuppress_edge_ = false;
          KX_DEBUG(kMacTarget, "client un-suppress edge — forcing IDR on next encode");
          p_.egfx->demigrate_on_resume();
          force = true;
        }
        submitted_ = frame->image;
        auto r = co_await submit(px.data, px.stride, force, true);
        submitted_.reset();
        if (!r) {
          KX_WARN(kMacTarget, "EGFX submit_bgra failed", kv("error", r.error().to_string()));
        } else if (*r) {
          first_frame_delivered_ = true;
          if (!seeded_ && seed_refresh_)
            KX_INFO(kMacTarget, "first EGFX frame seeded from last bitmap frame (static screen)");
          if (!seeded_) KX_DEBUG(kMacTarget, "first EGFX frame shipped — suppress gate now armed");
          seed_refresh_ = false;
          seeded_ = true;
          dirty_accum_.clear();
          flush_remaining_ = p_.flush_frames;
          continue;
        }
      }
      auto st = take_frame(std::move(*frame));
      if (!st) co_return Out(std::move(st).take_error());
      continue;
    }
    if (slot.stopped()) co_return Out(std::optional<tessel::DisplayUpdate>());
    std::chrono::nanoseconds limit = std::chrono::hours(1);
    if (p_.cursor) limit = kCursorInterval;
    const bool seed_pending =
        egfx_configured() && !seeded_ && seed_wanted_ && p_.clock->now() < p_.seed_deadline;
    if (seed_pending || (egfx_configured() && flush_remaining_ > 0) || !dirty_accum_.empty())
      limit = std::min(limit, p_.frame_interval);
    if (p_.pending_resize && p_.pending_resize->stamp_ms.load() != 0)
      limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(50));
    bool woke = co_await runtime::with_timeout(slot.wake().notified(), limit);
    if (!woke && egfx_pending()) {
      co_await resubmit_held();
      emit_batched();
    }
  }
}

void CaptureSession::hold_reference(std::shared_ptr<const platform::PixelBuffer> frame) {
  last_frame_ = std::move(frame);
}

asio::awaitable<void> CaptureSession::resubmit_held() {
  const auto now = p_.clock->now();
  if (!seeded_ && now < p_.seed_deadline) {
    // A static screen: once the pipeline would take a frame, ask the stream for the picture
    // on screen (again after a while if that frame never reached the pipeline).
    if (seed_wanted_ && p_.egfx->accepting() &&
        (!refresh_asked_at_ || now < *refresh_asked_at_ ||
         now - *refresh_asked_at_ >= kSeedRefreshRetry)) {
      refresh_asked_at_ = now;
      seed_refresh_ = true;
      p_.stream->refresh();
    }
    co_return;
  }
  if (!last_frame_ || flush_remaining_ == 0) co_return;
  // A flush frame waits while acknowledgements hold the pipeline back.
  if (p_.egfx->flush_held()) co_return;
  --flush_remaining_;
  auto r = co_await submit(last_frame_->data, last_frame_->stride, false, false);
  if (!r) KX_WARN(kMacTarget, "EGFX flush submit_bgra failed", kv("error", r.error().to_string()));
}

base::Status CaptureSession::take_frame(platform::CaptureFrame f) {
  using platform::FrameStatus;
  switch (f.status) {
    case FrameStatus::Idle:
    case FrameStatus::Blank:
    case FrameStatus::Suspended:
    case FrameStatus::Stopped:
      return {};
    default:
      break;
  }
  if (!f.image) return {};
  const platform::PixelBuffer& px = *f.image;
  if (px.width > 0xFFFF) return base::Error("pixel-buffer width does not fit in 16 bits");
  if (px.height > 0xFFFF) return base::Error("pixel-buffer height does not fit in 16 bits");
  if (px.width == 0 || px.height == 0 || px.data.empty() || px.stride < size_t(px.width) * 4 ||
      px.data.size() < size_t(px.height - 1) * px.stride + size_t(px.width) * 4) {
    KX_WARN(kTarget, "capture frame without usable pixels — skipped", kv("width", px.width),
            kv("height", px.height), kv("stride", px.stride), kv("bytes", px.data.size()));
    return {};
  }
  if (p_.size) {
    auto s = unpack(p_.size->load(std::memory_order_relaxed));
    if (px.width != s.width || px.height != s.height) return {};  // from before a resize
  }
  if (!first_frame_delivered_) {
    KX_DEBUG(kTarget, "capture: first frame delivered", kv("pb_width", px.width),
             kv("pb_height", px.height), kv("stride_bytes", px.stride),
             kv("force_full_frame", p_.force_full_frames));
  }
  std::vector<DirtyRect> rects;
  const bool full =
      !first_frame_delivered_ || p_.force_full_frames || f.whole_frame_stream || !f.has_dirty;
  if (full || f.dirty.empty()) {
    rects.push_back(
        {0, 0, static_cast<std::uint16_t>(px.width), static_cast<std::uint16_t>(px.height)});
  } else {
    for (const auto& r : f.dirty)
      if (auto d = to_pixels(r, px.width, px.height)) rects.push_back(*d);
  }
  const auto now = p_.clock->now();
  // While the pipeline is configured but not carrying the picture yet, the bitmap path goes
  // out at most every 66 ms with the rectangles in between merged.
  if (egfx_configured() && !full && bitmap_emitted_at_ &&
      now - *bitmap_emitted_at_ < kBitmapBatchInterval) {
    merge_rects(dirty_accum_, rects);
    hold_reference(f.image);
    return {};
  }
  std::vector<DirtyRect> out;
  if (!full) out = std::move(dirty_accum_);
  dirty_accum_.clear();
  merge_rects(out, rects);
  bitmap_emitted_at_ = now;
  push_frame_bitmaps(pending_, f.image, out);
  first_frame_delivered_ = true;
  if (egfx_configured() && !seeded_ && now < p_.seed_deadline) seed_wanted_ = true;
  return {};
}

}  // namespace quorix::capture
