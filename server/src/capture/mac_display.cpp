// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/capture/mac_display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/base/log.hpp"
#include "server/src/capture/stream_registry.hpp"

namespace quorix::capture {
namespace {

constexpr std::string_view kTarget = "quorix::capture";
constexpr std::string_view kMacTarget = "quorix::capture::macos";
constexpr std::string_view kVdTarget = "quorix::virtual_display::macos";

std::uint16_t saturate16(double v) {
  if (!(v > 0)) return 0;
  return v >= 65535.0 ? 65535 : static_cast<std::uint16_t>(v);
}

}  // namespace

void SessionTracker::enter() const {
  std::uint64_t prev = count->fetch_add(1, std::memory_order_acq_rel);
  KX_INFO(kTarget, "SessionTracker::enter", kv("prev", prev), kv("now", prev + 1));
  notify->notify_one();
}

void SessionTracker::leave() const {
  std::uint64_t prev = count->fetch_sub(1, std::memory_order_acq_rel);
  KX_INFO(kTarget, "SessionTracker::leave", kv("prev", prev), kv("now", prev == 0 ? 0 : prev - 1));
  notify->notify_one();
}

TrackedUpdates::~TrackedUpdates() {
  tracker_.leave();
  inner_.reset();
}

MacDisplay::MacDisplay(MacDisplayConfig config, MacDisplayDeps deps)
    : c_(std::move(config)),
      d_(std::move(deps)),
      pending_(std::make_shared<PendingResize>(*d_.clock)),
      pool_(std::make_unique<runtime::BlockingPool>(
          runtime::BlockingPool::Options{2, std::chrono::milliseconds(10000), "capture", {}})) {
  if (!c_.size) c_.size = std::make_shared<std::atomic<std::uint32_t>>(pack(1920, 1080));
  if (!c_.letterbox) c_.letterbox = std::make_shared<std::atomic<bool>>(false);
}

MacDisplay::~MacDisplay() = default;

asio::awaitable<tessel::DesktopSize> MacDisplay::size() { co_return current(); }

asio::awaitable<tessel::DesktopSize> MacDisplay::request_client_size(tessel::DesktopSize req) {
  tessel::DesktopSize cur = current();
  if (pin_->exchange(false)) {
    KX_DEBUG(kTarget,
             "reactivation we triggered ourselves — keeping the server-driven size, not "
             "re-adopting the client's capset echo",
             kv("width", cur.width), kv("height", cur.height), kv("echoed_client_w", req.width),
             kv("echoed_client_h", req.height));
    co_return cur;
  }
  auto in_range = [](std::uint16_t v) { return v >= 200 && v <= 8192; };
  if (c_.client_resolution && in_range(req.width) && in_range(req.height) &&
      (req.width != cur.width || req.height != cur.height)) {
    KX_INFO(kTarget,
            "serving client-requested desktop resolution (--no-client-resolution disables)",
            kv("client_w", req.width), kv("client_h", req.height), kv("prev_w", cur.width),
            kv("prev_h", cur.height));
    c_.size->store(pack(req.width, req.height), std::memory_order_relaxed);
    co_return req;
  }
  co_return cur;
}

void MacDisplay::on_new_connection() {
  if (pin_->exchange(false))
    KX_INFO(kTarget,
            "new connection: dropping the reactivation size-pin left by the previous connection");
}

void MacDisplay::request_layout(const rdp::disp::MonitorLayoutPdu& layout) {
  if (!c_.client_resolution && !c_.virtual_display) {
    KX_DEBUG(kTarget,
             "client requested a live resize (window drag) but the session size is pinned "
             "(--no-client-resolution, or an explicit --width/--height/--hidpi without a virtual "
             "display) — ignoring");
    return;
  }
  if (layout.monitors.empty()) {
    KX_DEBUG(kTarget, "client sent a monitor layout with no monitors — ignoring");
    return;
  }
  auto it = std::find_if(layout.monitors.begin(), layout.monitors.end(),
                         [](const auto& m) { return m.is_primary(); });
  const auto& m = it != layout.monitors.end() ? *it : layout.monitors.front();
  if (m.width >= 65536 || m.height >= 65536) {
    KX_WARN(kTarget, "client-requested monitor size out of range — ignoring", kv("w", m.width),
            kv("h", m.height));
    return;
  }
  std::uint32_t w = m.width, h = m.height;
  if (c_.max_client_size) {
    w = std::min<std::uint32_t>(w, c_.max_client_size->first);
    h = std::min<std::uint32_t>(h, c_.max_client_size->second);
  }
  tessel::DesktopSize cur = current();
  if (w < 200 || w > 8192 || h < 200 || h > 8192 || (w == cur.width && h == cur.height)) return;
  KX_INFO(kTarget, "client resized its window — resizing the session (debounced)",
          kv("client_w", w), kv("client_h", h), kv("prev_w", cur.width), kv("prev_h", cur.height));
  pending_->size.store(pack(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)),
                       std::memory_order_relaxed);
  pending_->stamp_ms.store(std::max<std::uint64_t>(pending_->elapsed_ms(), 1),
                           std::memory_order_relaxed);
}

void MacDisplay::on_connection_end() {
  if (!std::exchange(warp_owed_, false) || !d_.poster || !d_.displays) return;
  const platform::DisplayRect b = d_.displays->bounds(d_.displays->main_display());
  platform::MouseEvent home;
  home.type = platform::MouseEventType::Moved;
  home.x = b.x + b.width / 2;
  home.y = b.y + b.height / 2;
  if (d_.poster->post_mouse(home)) {
    KX_DEBUG(kMacTarget, "warped cursor to primary on disconnect", kv("x", home.x),
             kv("y", home.y));
  } else {
    KX_WARN(kMacTarget, "failed to warp cursor home on disconnect",
            kv("e", "the cursor event could not be created"));
  }
}

tessel::DesktopSize MacDisplay::remode_virtual_display(std::uint16_t w, std::uint16_t h) {
  std::lock_guard lock(c_.virtual_display->mu);
  auto& vd = c_.virtual_display->display;
  if (!vd) return {w, h};
  const std::uint16_t vw = saturate16(vd->bounds().width), vh = saturate16(vd->bounds().height);
  if (vw == w && vh == h) return {w, h};
  base::Status st = virtual_display::apply_mode(*d_.virtual_displays, vd->object(), w, h);
  if (!st) st = std::move(st).take_error().context("re-applying virtual display mode");
  platform::DisplayRect b;
  if (st) {
    auto deadline = d_.clock->now() + d_.remode_wait;
    for (;;) {
      b = d_.virtual_displays->bounds(vd->id());
      if (saturate16(std::trunc(b.width)) == w && saturate16(std::trunc(b.height)) == h) break;
      if (d_.clock->now() >= deadline) {
        st = base::Error(fmt::format(
            "virtual display mode applied but CGDisplayBounds still reports {}x{} (expected {}x{}) "
            "after 3s — WindowServer hasn't picked up the new mode",
            b.width, b.height, w, h));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!st) {
    KX_WARN(kTarget,
            "virtual display live resize failed — keeping the current display mode and serving its "
            "size",
            kv("error", st.error().to_string()), kv("requested_w", w), kv("requested_h", h));
    c_.size->store(pack(vw, vh), std::memory_order_relaxed);
    return {vw, vh};
  }
  vd->set_bounds(b);
  c_.points_width = b.width;
  c_.points_height = b.height;
  KX_INFO(kTarget, "virtual display re-moded to the client-requested session size", kv("width", w),
          kv("height", h), kv("display_id", vd->id()));
  // Keep it the main display at the origin, so the menu bar and the Dock stay on it.
  auto& p = *d_.virtual_displays;
  int ox = int(std::lround(b.x)), oy = int(std::lround(b.y));
  if (c_.keep_vd_origin) {
    KX_DEBUG(kVdTarget,
             "shield mode keeps the physical panel as main — the vd is not re-anchored at (0,0)",
             kv("display_id", vd->id()));
  } else if (ox == 0 && oy == 0 && p.main_display() == vd->id()) {
    KX_DEBUG(kVdTarget, "virtual display still main at (0,0) after re-mode — no re-anchor needed",
             kv("display_id", vd->id()));
  } else {
    KX_INFO(kVdTarget,
            "virtual display drifted off (0,0)/main after re-mode — re-anchoring so the menu bar + "
            "Dock stay on it",
            kv("display_id", vd->id()), kv("origin", fmt::format("({}, {})", ox, oy)),
            kv("main_id", p.main_display()));
    platform::DisplayConfigRef ref = 0;
    std::string err;
    if (auto e = p.begin_configuration(ref); e != 0) {
      err = fmt::format("CGBeginDisplayConfiguration (re-anchor): CGError {}", e);
    } else if (auto e2 = p.configure_display_origin(ref, vd->id(), 0, 0); e2 != 0) {
      err = fmt::format("CGConfigureDisplayOrigin(vd, 0, 0) (re-anchor): CGError {}", e2);
    } else if (auto e3 = p.complete_configuration(ref, 0); e3 != 0) {
      err = fmt::format("CGCompleteDisplayConfiguration (re-anchor): CGError {}", e3);
    }
    if (err.empty()) {
      b.x = 0, b.y = 0;
      vd->set_bounds(b);
    } else {
      KX_WARN(kVdTarget, "re-anchoring the vd as main after re-mode failed", kv("error", err));
    }
  }
  // A re-mode resets gamma tables and moves displays: the headless mode reasserts itself.
  if (c_.after_remode) c_.after_remode();
  return {w, h};
}

asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>>
MacDisplay::updates() {
  using Out = base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>;
  tessel::DesktopSize s = current();
  // Step 2: the re-mode waits up to 3 s for the window server; it runs on a blocking thread so
  // the engine thread keeps serving other peers.
  if (c_.virtual_display && d_.virtual_displays) {
    s = co_await runtime::spawn_blocking(
        *pool_, [this, s] { return remode_virtual_display(s.width, s.height); });
  }
  // Step 4: the displays the capture framework can see (virtual ones included).
  auto listed = d_.displays->shareable_displays();
  if (!listed) {
    co_return Out(std::move(listed).take_error().context(
        "fetching the shareable content failed — is the Screen Recording permission missing?"));
  }
  std::vector<platform::ShareableDisplay> shown = std::move(listed).value();
  if (d_.virtual_displays && c_.capture_display) {
    std::vector<platform::DisplayId> ids(16);
    std::uint32_t n = 0;
    if (d_.virtual_displays->online_display_list(ids, n) == 0) {
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(n, 16); ++i) {
        bool known =
            std::any_of(shown.begin(), shown.end(), [&](const auto& d) { return d.id == ids[i]; });
        auto b = d_.virtual_displays->bounds(ids[i]);
        if (!known && b.width > 0 && b.height > 0)
          shown.push_back({ids[i], std::uint32_t(b.width), std::uint32_t(b.height)});
      }
    }
  }
  if (d_.virtual_displays && c_.capture_display) {
    // The virtual display's own record is the current one (it changes with every re-mode).
    auto b = d_.virtual_displays->bounds(*c_.capture_display);
    for (auto& d : shown)
      if (d.id == *c_.capture_display && b.width > 0 && b.height > 0)
        d = {d.id, std::uint32_t(b.width), std::uint32_t(b.height)};
  }
  const platform::DisplayId main_id = d_.displays->main_display();
  // Step 5.
  const platform::ShareableDisplay* chosen = nullptr;
  if (c_.capture_display) {
    for (const auto& d : shown)
      if (d.id == *c_.capture_display) chosen = &d;
    if (!chosen) {
      std::string seen;
      for (const auto& d : shown)
        seen += fmt::format("{}id={} {}x{}", seen.empty() ? "" : ", ", d.id, d.width, d.height);
      co_return Out(base::Error(fmt::format(
          "SCK enumeration has no display with id={} — the virtual display didn't register, or the "
          "WindowServer hasn't picked it up yet. SCK sees: [{}]",
          *c_.capture_display, seen)));
    }
  } else {
    if (shown.empty()) co_return Out(base::Error("no displays available"));
    size_t idx = 0;
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i].id == main_id) idx = i;
    if (shown[idx].id != main_id) idx = 0;
    chosen = &shown[idx];
    if (shown.size() > 1)
      KX_INFO(kMacTarget, "multi-monitor: capture display matched to the main display",
              kv("chosen_display_id", chosen->id), kv("main_display_id", main_id),
              kv("chosen_idx", idx), kv("display_count", shown.size()));
  }
  // Step 6.
  if (chosen->width > 0xFFFF) co_return Out(base::Error("display width does not fit in 16 bits"));
  if (chosen->height > 0xFFFF) co_return Out(base::Error("display height does not fit in 16 bits"));
  const std::uint32_t native_w = chosen->width, native_h = chosen->height;
  std::uint32_t backing_w = native_w, backing_h = native_h;
  if (auto px = d_.displays->current_mode_pixels(chosen->id);
      px && px->width < 65536 && px->height < 65536) {
    backing_w = px->width;
    backing_h = px->height;
  }
  // Step 7.
  bool full_frames = false;
  if ((s.width == native_w && s.height == native_h) ||
      (s.width == backing_w && s.height == backing_h)) {
    c_.letterbox->store(false);
  } else {
    full_frames = true;
    bool letterbox = c_.client_resolution && !c_.stretch;
    c_.letterbox->store(letterbox);
    KX_WARN(kMacTarget,
            "configured size != native points or backing; SCK dirty rects are in source coords and "
            "would misalign — sending full frames every tick (higher bandwidth)",
            kv("requested_w", s.width), kv("requested_h", s.height), kv("native_w", native_w),
            kv("native_h", native_h), kv("backing_w", backing_w), kv("backing_h", backing_h),
            kv("aspect_mode", letterbox ? "letterbox" : "stretch"));
  }
  // Step 8.
  platform::StreamConfig sc;
  sc.display = chosen->id;
  sc.width = s.width;
  sc.height = s.height;
  sc.fps = c_.fps;
  sc.preserves_aspect = c_.letterbox->load();
  sc.queue_depth = 4;
  const bool modern = d_.macos_13_or_later();
  std::shared_ptr<platform::CaptureStream> stream;
  std::uint64_t key = 0;
  if (modern) {
    auto started = d_.capture->start_stream(sc);
    if (!started)
      co_return Out(std::move(started).take_error().context("starting the capture stream failed"));
    stream = std::shared_ptr<platform::CaptureStream>(std::move(started).value());
    key = register_stream(stream);
  } else {
    auto started = d_.capture->start_display_stream(chosen->id, s.width, s.height);
    if (!started) co_return Out(std::move(started).take_error());
    stream = std::shared_ptr<platform::CaptureStream>(std::move(started).value());
  }
  // Step 9.
  double scale = clamp_cursor_scale(c_.cursor_scale);
  KX_DEBUG(kMacTarget, "cursor pointer scaling", kv("native_w", native_w), kv("native_h", native_h),
           kv("backing_w", backing_w), kv("backing_h", backing_h), kv("session_w", s.width),
           kv("session_h", s.height), kv("cursor_scale", scale));
  // Step 10.
  if (c_.display_suppressed) c_.display_suppressed->store(false);
  // Step 11.
  CaptureSessionParams p;
  p.stream = std::move(stream);
  p.registry_key = key;
  p.capture = d_.capture;
  p.stream_config = sc;
  p.display_stream = !modern;
  p.cursor = d_.cursor;
  p.cursor_scale = scale;
  p.force_full_frames = full_frames;
  p.frame_interval = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(c_.fps, 1));
  p.size = c_.size;
  p.pending_resize = pending_;
  p.reactivation_pin = pin_;
  p.display_suppressed = c_.display_suppressed;
  p.clock = d_.clock;
  p.egfx = c_.egfx;
  p.flush_frames = c_.flush_frames;
  p.video_resync = c_.video_resync;
  p.keyframe_on_change = c_.keyframe_on_change;
  p.keyframe_change_pct = c_.keyframe_change_pct;
  p.keyframe_click_pct = c_.keyframe_click_pct;
  p.keyframe_click_window = c_.keyframe_click_window;
  p.last_click = c_.last_click;
  p.seed_deadline = d_.clock->now() + std::chrono::seconds(20);
  std::unique_ptr<tessel::RdpServerDisplayUpdates> session =
      std::make_unique<CaptureSession>(std::move(p));
  if (c_.virtual_display) warp_owed_ = true;
  // Step 12.
  if (!c_.session_tracker) co_return Out(std::move(session));
  c_.session_tracker->enter();
  co_return Out(std::unique_ptr<tessel::RdpServerDisplayUpdates>(
      std::make_unique<TrackedUpdates>(std::move(session), *c_.session_tracker)));
}

}  // namespace quorix::capture
