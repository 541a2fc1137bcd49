// MacDisplay: the server's display source. It owns the session desktop size and the rules that
// change it (the client's requested size, debounced live resizes, the reactivation pin), and for
// every connection re-modes the virtual display when one is used, chooses the display, decides
// between dirty rectangles and whole frames, starts the capture stream (or the older display
// stream) and hands it to a CaptureSession.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime/notify.hpp"
#include "common/runtime/pool.hpp"
#include "server/platform/displays.hpp"
#include "server/platform/event_poster.hpp"
#include "server/platform/screen_capture.hpp"
#include "server/platform/virtual_displays.hpp"
#include "server/rdp/server/display.hpp"
#include "server/src/capture/capture_session.hpp"
#include "server/src/h264/pipeline.hpp"
#include "server/src/virtual_display/virtual_display.hpp"

namespace quorix::capture {

// Counts live display streams for the headless-desktop watchers. Copies share the count and the
// notification.
struct SessionTracker {
  std::shared_ptr<std::atomic<std::uint64_t>> count =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<runtime::Notify> notify = std::make_shared<runtime::Notify>();
  void enter() const;
  void leave() const;
};

// The stream of a connection while a tracker exists: holds the count up until it is dropped.
class TrackedUpdates final : public tessel::RdpServerDisplayUpdates {
 public:
  TrackedUpdates(std::unique_ptr<tessel::RdpServerDisplayUpdates> inner, SessionTracker tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {}
  ~TrackedUpdates() override;
  asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
    return inner_->next_update();
  }

 private:
  std::unique_ptr<tessel::RdpServerDisplayUpdates> inner_;
  SessionTracker tracker_;
};

// The virtual display as the start-up body shares it.
struct SharedVirtualDisplay {
  std::mutex mu;
  std::optional<virtual_display::VirtualDisplay> display;
};

struct MacDisplayConfig {
  std::optional<platform::DisplayId> capture_display;  // the virtual display's id, if any
  double points_width = 0;
  double points_height = 0;
  SharedSize size;
  std::shared_ptr<std::atomic<bool>> letterbox;
  std::uint32_t fps = 15;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> max_client_size;
  bool client_resolution = true;
  bool stretch = false;
  double cursor_scale = 1.0;
  std::optional<SessionTracker> session_tracker;
  std::shared_ptr<SharedVirtualDisplay> virtual_display;
  std::shared_ptr<std::atomic<bool>> display_suppressed;
  // Shield mode with the physical panel kept as main: a re-mode leaves the vd where it is.
  bool keep_vd_origin = false;
  // Called after the virtual display was re-moded (the headless modes re-blank or re-fit).
  std::function<void()> after_remode;
  // With --enable-h264: the graphics pipeline every capture session hands its frames to.
  std::shared_ptr<h264::EgfxPipeline> egfx;
  std::uint32_t flush_frames = 4;
  // The A/V resync hotkey's video flag; on-change key frames and the click that lowers their
  // threshold. Copied into every capture session.
  std::shared_ptr<std::atomic<bool>> video_resync;
  bool keyframe_on_change = false;
  std::uint64_t keyframe_change_pct = 20;
  std::uint64_t keyframe_click_pct = 5;
  std::chrono::milliseconds keyframe_click_window{400};
  std::shared_ptr<input::ClickStamp> last_click;
};

struct MacDisplayDeps {
  platform::ScreenCapture* capture = nullptr;
  platform::CursorSource* cursor = nullptr;  // null: no pointer updates
  platform::Displays* displays = nullptr;
  platform::VirtualDisplays* virtual_displays = nullptr;
  // Where the cursor is warped home when a connection on a virtual display ends (null: no warp).
  platform::EventPoster* poster = nullptr;
  std::function<bool()> macos_13_or_later = [] { return true; };
  const base::Clock* clock = &base::system_clock();
  // How long a re-mode waits for the new bounds (3 s), polled every 50 ms.
  std::chrono::milliseconds remode_wait{3000};
};

class MacDisplay final : public tessel::RdpServerDisplay {
 public:
  MacDisplay(MacDisplayConfig config, MacDisplayDeps deps);
  ~MacDisplay() override;

  asio::awaitable<tessel::DesktopSize> size() override;
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize requested) override;
  void on_new_connection() override;
  // With a virtual display, warps the cursor to the centre of the main display once a
  // connection that had a capture session is over, so it is not left on a display nobody sees.
  // Not at a deactivation–reactivation, where the capture session is rebuilt mid-connection.
  void on_connection_end() override;
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates()
      override;
  void request_layout(const rdp::disp::MonitorLayoutPdu& layout) override;

  // Shared cells, for the input handler and tests.
  const SharedSize& shared_size() const { return c_.size; }
  const std::shared_ptr<PendingResize>& pending_resize() const { return pending_; }
  const std::shared_ptr<std::atomic<bool>>& reactivation_pin() const { return pin_; }

  // The re-mode of the virtual display to (w, h) and the wait for its bounds; blocking. On
  // failure the returned size is the display's current one.
  tessel::DesktopSize remode_virtual_display(std::uint16_t w, std::uint16_t h);

 private:
  tessel::DesktopSize current() const { return unpack(c_.size->load(std::memory_order_relaxed)); }

  MacDisplayConfig c_;
  MacDisplayDeps d_;
  std::shared_ptr<PendingResize> pending_;
  std::shared_ptr<std::atomic<bool>> pin_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<runtime::BlockingPool> pool_;
  // A capture session ran on the virtual display since the last connection ended.
  bool warp_owed_ = false;
};

}  // namespace quorix::capture
