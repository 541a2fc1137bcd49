#include "server/src/display_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/base/log.hpp"
#include "server/src/knobs.hpp"

namespace quorix {
namespace {

constexpr std::string_view kTarget = "quorix";
constexpr std::string_view kH264Target = "quorix::h264";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

base::Result<DisplayGeometry> decide_display_geometry(const Args& a,
                                                      std::optional<platform::DisplayId> vd,
                                                      platform::Displays& displays,
                                                      const platform::VirtualDisplays& vds) {
  DisplayGeometry g;
  if (vd) {
    g.width = a.width.value_or(0);
    g.height = a.height.value_or(0);
    auto b = vds.bounds(*vd);
    g.points_width = b.width;
    g.points_height = b.height;
    g.virtual_display_id = *vd;
    KX_INFO(kTarget, "desktop size (virtual display)", kv("width", g.width), kv("height", g.height),
            kv("display_id", *vd));
  } else {
    auto list = displays.shareable_displays();
    if (!list) {
      return std::move(list).take_error().context(
          "fetching the shareable content failed — is the Screen Recording permission missing?");
    }
    if (list->empty()) return base::Error("no displays available");
    auto main_id = displays.main_display();
    auto it =
        std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.id == main_id; });
    const platform::ShareableDisplay& d = it != list->end() ? *it : list->front();
    if (d.width > 0xFFFF) return base::Error("display width > u16");
    if (d.height > 0xFFFF) return base::Error("display height > u16");
    g.width = a.width.value_or(static_cast<std::uint16_t>(d.width));
    g.height = a.height.value_or(static_cast<std::uint16_t>(d.height));
    if (a.hidpi && !a.width && !a.height) {
      auto px = displays.current_mode_pixels(main_id);
      if (px && px->width <= 0xFFFF && px->height <= 0xFFFF) {
        KX_INFO(kTarget, "--hidpi: capturing at backing pixel resolution", kv("points_w", g.width),
                kv("points_h", g.height), kv("backing_w", px->width), kv("backing_h", px->height));
        g.width = static_cast<std::uint16_t>(px->width);
        g.height = static_cast<std::uint16_t>(px->height);
      } else {
        KX_WARN(kTarget, "--hidpi: could not read backing pixel size; staying at logical points");
      }
    }
    KX_INFO(kTarget, "desktop size", kv("width", g.width), kv("height", g.height),
            kv("detected_w", d.width), kv("detected_h", d.height));
    auto b = displays.bounds(main_id);
    g.points_width = b.width;
    g.points_height = b.height;
  }
  g.fps = a.fps.value_or(a.enable_h264 ? 60 : 15);
  g.desktop_size = std::make_shared<std::atomic<std::uint32_t>>(pack_size(g.width, g.height));
  g.letterbox = std::make_shared<std::atomic<bool>>(false);
  g.auto_adopt = !(a.no_client_resolution || (!vd && (a.hidpi || a.width || a.height)));
  if (g.auto_adopt) {
    std::string line = fmt::format(
        "client-resolution auto-adopt enabled — the session will be served at the resolution the "
        "client "
        "requests{} (--no-client-resolution disables)",
        vd ? ", re-moding the virtual display to match" : "");
    KX_INFO(kTarget, line);
  }
  return g;
}

std::uint32_t ceiling_bps_for(std::uint32_t bitrate_mbps) {
  std::uint64_t bps = std::uint64_t(std::max<std::uint32_t>(bitrate_mbps, 1)) * 1'000'000;
  return bps > kU32Max ? kU32Max : static_cast<std::uint32_t>(bps);
}

std::uint32_t normal_keyframe_frames(std::uint32_t fps, float keyframe_secs) {
  double frames = std::round(double(fps) * double(keyframe_secs));  // halves away from zero
  if (!(frames >= 1)) return 1;                                     // also NaN
  if (frames >= double(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(frames);
}

std::uint32_t stretched_keyframe_frames(std::uint32_t fps, std::uint32_t normal) {
  std::uint64_t stretched = std::min<std::uint64_t>(std::uint64_t(fps) * 600, kU32Max);
  std::uint64_t at_least = std::min<std::uint64_t>(std::uint64_t(normal) + 1, kU32Max);
  return static_cast<std::uint32_t>(std::max(stretched, at_least));
}

DisplayPipelineConfig build_pipeline_config(const Args& a, const DisplayGeometry& g,
                                            const PipelineCells& cells,
                                            const std::function<bool()>& hevc_encodable) {
  DisplayPipelineConfig c;
  c.h264.ceiling_bps = ceiling_bps_for(a.bitrate);
  c.h264.fps = g.fps;
  c.h264.keyframe_secs = a.keyframe_interval;
  c.h264.max_in_flight = std::max<std::uint32_t>(a.h264_frames_in_flight, 1);
  auto k = knobs::read_h264_knobs(c.h264.ceiling_bps);
  c.h264.wire_format =
      k.length_prefixed ? h264::WireFormat::LengthPrefixed : h264::WireFormat::AnnexB;
  c.h264.udp_ack_recovery = k.udp_ack_recovery;
  c.recovery = {k.udp_ack_active, k.udp_ack_stall, k.udp_ack_recovery_time};
  c.h264.udp_max_frame_lag = k.udp_max_frame_lag;
  c.h264.ack_backpressure = k.ack_backpressure;
  c.h264.ack_max_lag = k.ack_max_lag;
  // Whether the system can encode HEVC is asked only when HEVC is wanted: the question builds an
  // encoder, whose memory a server that never sends HEVC should not keep.
  const bool hevc = k.hevc && hevc_encodable();
  if (k.hevc && !hevc) {
    KX_WARN(
        kH264Target,
        "EGFX_HEVC is set but this macOS cannot produce decodable HEVC (needs 13+); using H.264");
  }
  c.h264.want_hevc = hevc;
  c.h264.udp_watchdog = k.udp_watchdog;
  c.h264.udp_watchdog_period = k.udp_watchdog_time;
  c.h264.udp_watchdog_active_window = k.udp_watchdog_active;

  auto& ad = c.adaptive;
  ad.enabled = a.adaptive_bitrate || k.udp_adaptive_bitrate;
  ad.ceiling_bps = c.h264.ceiling_bps;
  ad.floor_bps = std::min(std::max<std::uint32_t>(ad.ceiling_bps, 1), k.adaptive_floor_bps);
  ad.increase_bps = k.adaptive_increase_bps;
  ad.decrease = k.adaptive_decrease;
  ad.interval_ms = k.adaptive_interval;
  ad.queue_high_ms = k.adaptive_queue_high_ms;
  ad.ewma_alpha = k.adaptive_ewma_alpha;
  ad.retx_tolerance = k.adaptive_retx_tolerance;
  ad.floor_fps = k.adaptive_floor_fps;
  ad.floor_frame_interval = milliseconds(1000 / std::max<std::uint32_t>(ad.floor_fps, 1));
  ad.normal_keyframe_frames = normal_keyframe_frames(c.h264.fps, c.h264.keyframe_secs);
  ad.stretched_keyframe_frames = stretched_keyframe_frames(c.h264.fps, ad.normal_keyframe_frames);
  ad.seed_rtt_ms = k.adaptive_seed_rtt_ms;

  auto& b = c.blank;
  b.enabled = k.blank_recovery;
  b.reactivate = k.blank_recovery_reactivate;
  b.min_qoe = k.blank_min_qoe;
  b.min_render_reports = k.blank_min_render_reports;
  b.established_reports = k.blank_established_reports;
  b.established_min_qoe = k.blank_established_min_qoe;
  b.established_max_wait = k.blank_established_max_wait;
  b.established_wall_reports = k.blank_established_wall_reports;
  b.arm = k.blank_arm;
  b.retry = k.blank_retry;
  b.heal_confirm = milliseconds(k.blank_heal_confirm_ms);
  b.max_attempts = k.blank_max_attempts;
  b.max_consecutive_drops = k.blank_max_consecutive_drops;
  b.max_rtt_ms = k.blank_max_rtt_ms;
  b.max_wait = k.blank_max_wait;
  b.min_wall_reports = k.blank_min_wall_reports;

  c.desktop_size = g.desktop_size;
  c.letterbox = g.letterbox;
  c.cells = cells;

  std::uint32_t size = g.desktop_size ? g.desktop_size->load() : pack_size(g.width, g.height);
  KX_INFO(kH264Target, "EGFX/H.264 pipeline configured",
          kv("wire_format",
             c.h264.wire_format == h264::WireFormat::AnnexB ? "AnnexB" : "LengthPrefixed"),
          kv("width", size >> 16), kv("height", size & 0xFFFF), kv("fps", c.h264.fps),
          kv("keyframe_secs", c.h264.keyframe_secs), kv("max_in_flight", c.h264.max_in_flight));
  if (c.h264.udp_ack_recovery) {
    std::string params = fmt::format(
        "RecoveryParams {{ active_window: {}ms, ack_stall: {}ms, min_recovery_interval: {}ms }}",
        c.recovery.active_window.count(), c.recovery.ack_stall.count(),
        c.recovery.min_recovery_interval.count());
    KX_INFO(kH264Target,
            "EGFX ack-driven IDR recovery ENABLED (QUORIX_UDP_EGFX_ACK_RECOVERY) — active only "
            "while EGFX is on the "
            "lossy UDP tunnel",
            kv("recovery_params", params));
  }
  if (ad.enabled) {
    KX_INFO(kH264Target,
            "EGFX adaptive bitrate + IDR backoff + frame-rate floor ENABLED (--adaptive-bitrate) — "
            "congestion-responsive rate control on both the UDP tunnel and the TCP path",
            kv("ceiling_bps", ad.ceiling_bps), kv("floor_bps", ad.floor_bps),
            kv("increase_bps", ad.increase_bps), kv("decrease", ad.decrease),
            kv("interval_ms", ad.interval_ms.count()), kv("queue_high_ms", ad.queue_high_ms),
            kv("ewma_alpha", ad.ewma_alpha),
            kv("normal_keyframe_frames", ad.normal_keyframe_frames),
            kv("stretched_keyframe_frames", ad.stretched_keyframe_frames),
            kv("floor_fps", ad.floor_fps));
  }
  return c;
}

}  // namespace quorix
