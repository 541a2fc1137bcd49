// The display and graphics-pipeline settings decided once at start-up: the session's desktop
// size and the display it comes from, the frame rate, the client-resolution policy, the shared
// cells several holders use, and with --enable-h264 the whole DisplayPipelineConfig.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/base/result.hpp"
#include "server/platform/displays.hpp"
#include "server/platform/virtual_displays.hpp"
#include "server/src/args.hpp"

namespace quorix {

using std::chrono::milliseconds;

// Width in the high 16 bits, height in the low 16 bits.
inline std::uint32_t pack_size(std::uint16_t w, std::uint16_t h) {
  return (std::uint32_t(w) << 16) | h;
}

struct DisplayGeometry {
  std::uint16_t width = 0;  // the session desktop size
  std::uint16_t height = 0;
  double points_width = 0;  // the captured display's size in points
  double points_height = 0;
  std::optional<platform::DisplayId> virtual_display_id;
  std::uint32_t fps = 15;
  bool auto_adopt = false;
  std::shared_ptr<std::atomic<std::uint32_t>> desktop_size;
  std::shared_ptr<std::atomic<bool>> letterbox;
};

// The session geometry, frame rate and client-resolution policy, with their log lines. With a
// virtual display (`vd`), its size is the options' and its bounds come from `vds`; otherwise the
// shareable-display list of `displays` is read.
base::Result<DisplayGeometry> decide_display_geometry(const Args& args,
                                                      std::optional<platform::DisplayId> vd,
                                                      platform::Displays& displays,
                                                      const platform::VirtualDisplays& vds);

// The cells created after the input switches, whether or not H.264 is on.
struct PipelineCells {
  std::shared_ptr<std::atomic<bool>> lossy_egfx = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> egfx_on_udp = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> udp_wedge = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> shared_udp =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> link_rtt =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

namespace h264 {

enum class WireFormat { AnnexB, LengthPrefixed };

struct H264Config {
  std::uint32_t fps = 60;
  std::uint32_t ceiling_bps = 6'000'000;
  float keyframe_secs = 2.0f;
  std::uint32_t max_in_flight = 2;
  WireFormat wire_format = WireFormat::AnnexB;
  bool want_hevc = false;
  bool ack_backpressure = false;
  std::uint64_t ack_max_lag = 4;
  std::uint64_t udp_max_frame_lag = 16;
  bool udp_ack_recovery = false;
  bool udp_watchdog = true;
  milliseconds udp_watchdog_period{3000};
  milliseconds udp_watchdog_active_window{1000};
};

struct AdaptiveParams {
  bool enabled = false;
  std::uint32_t ceiling_bps = 0;
  std::uint32_t floor_bps = 0;
  std::uint32_t increase_bps = 0;
  float decrease = 0.7f;
  milliseconds interval_ms{300};
  double queue_high_ms = 100.0;
  double ewma_alpha = 0.3;
  std::uint64_t retx_tolerance = 2;
  std::uint32_t floor_fps = 10;
  milliseconds floor_frame_interval{100};
  std::uint32_t normal_keyframe_frames = 120;
  std::uint32_t stretched_keyframe_frames = 36000;
  std::uint32_t seed_rtt_ms = 50;
};

struct BlankRecoveryParams {
  bool enabled = true;
  bool reactivate = true;
  std::uint32_t min_qoe = 24;
  std::uint32_t min_render_reports = 3;
  std::uint32_t established_reports = 40;
  std::uint32_t established_min_qoe = 160;
  milliseconds established_max_wait{30000};
  std::uint32_t established_wall_reports = 16;
  milliseconds arm{3000};
  milliseconds retry{4000};
  milliseconds heal_confirm{8000};
  std::uint32_t max_attempts = 2;
  std::uint32_t max_consecutive_drops = 3;
  std::uint32_t max_rtt_ms = 80;
  milliseconds max_wait{4000};
  std::uint32_t min_wall_reports = 1;
};

}  // namespace h264

struct RecoveryParams {
  milliseconds active_window{500};
  milliseconds ack_stall{200};
  milliseconds min_recovery_interval{1000};
};

// Made only with --enable-h264. Copying copies the settings and shares every handle.
struct DisplayPipelineConfig {
  h264::H264Config h264;
  RecoveryParams recovery;
  h264::AdaptiveParams adaptive;
  h264::BlankRecoveryParams blank;
  std::shared_ptr<std::atomic<std::uint32_t>> desktop_size;
  std::shared_ptr<std::atomic<bool>> letterbox;
  PipelineCells cells;
  // Filled by the server through the graphics factory; the per-connection pipeline state.
  std::shared_ptr<std::mutex> event_sender_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<std::uint32_t>> blank_drops =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> reactivation_request =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The pure computations, exposed for tests.
std::uint32_t ceiling_bps_for(std::uint32_t bitrate_mbps);
std::uint32_t normal_keyframe_frames(std::uint32_t fps, float keyframe_secs);
std::uint32_t stretched_keyframe_frames(std::uint32_t fps, std::uint32_t normal);

// Reads the options and knobs in their order and logs the pipeline lines (target quorix::h264).
// `hevc_encodable`: whether the system's encoder makes decodable HEVC (the platform's answer,
// `platform::hevc_encoding_available`), asked only when QUORIX_EGFX_HEVC is on; HEVC is asked
// for only when it does.
DisplayPipelineConfig build_pipeline_config(const Args& args, const DisplayGeometry& geometry,
                                            const PipelineCells& cells,
                                            const std::function<bool()>& hevc_encodable);

}  // namespace quorix
