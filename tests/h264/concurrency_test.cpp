// The pipeline's one lock order under load: a capture thread submitting frames, the session
// thread feeding acknowledgements, quality reports, connection churn and live resizes through
// the channel bridge, and the "egfx-ship" threads — all at once. Run under ThreadSanitizer,
// which reports data races and lock-order inversions.
#include <atomic>
#include <thread>

#include "tests/h264/harness.hpp"

namespace {

using namespace h264test;

TEST(EgfxConcurrency, CaptureShippingAndHandlerTogether) {
  auto cfg = Rig::default_config();
  cfg.h264.ack_backpressure = true;
  cfg.adaptive.enabled = true;
  cfg.adaptive.interval_ms = std::chrono::milliseconds(1);
  cfg.blank.enabled = true;
  cfg.blank.arm = std::chrono::milliseconds(1);
  cfg.blank.retry = std::chrono::milliseconds(1);
  cfg.blank.max_wait = std::chrono::milliseconds(1);
  cfg.blank.reactivate = false;
  cfg.blank.max_attempts = 1000000;
  cfg.blank.max_consecutive_drops = 0;
  Rig rig(cfg);
  rig.connect();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0};

  std::thread capture([&] {
    std::vector<std::uint8_t> frame(64 * 48 * 4, 0x40);
    while (!stop) {
      auto r = rig.pipeline->submit_bgra(frame, 64 * 4, false);
      if (r && *r) taken.fetch_add(1);
      rig.pipeline->force_idr();
      (void)rig.pipeline->flush_held();
      (void)rig.pipeline->take_reactivation_request();
      std::this_thread::yield();
    }
  });
  std::thread events([&] {
    while (!stop) (void)rig.events->blocking_recv_for(10ms);
  });
  // The session thread: acknowledgements and reports of whatever was sent, new connections,
  // closes and resizes.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  std::uint32_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::uint32_t id;
    {
      std::lock_guard l(rig.pipeline->state()->mutex);
      id = static_cast<std::uint32_t>(rig.st().last_sent_id->load());
    }
    (void)rig.bridge->process(7, frame_ack(id, n % 7 == 0 ? tessel::kGfxSuspendAcks : 1));
    (void)rig.bridge->process(7, qoe(id, static_cast<std::uint16_t>(n % 3 == 0 ? 0 : 5)));
    if (++n % 200 == 0) rig.connect();
    if (n % 350 == 0) rig.bridge->close(7);
    if (n % 500 == 0) rig.pipeline->reset_for_live_resize();
    std::this_thread::sleep_for(200us);
  }
  stop = true;
  capture.join();
  events.join();
  EXPECT_GT(taken.load(), 100u);
}

}  // namespace
