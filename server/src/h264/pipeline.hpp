// The H.264 graphics pipeline of one connection: the state shared by the capture side, the
// "egfx-ship" thread and the graphics-channel handler, frame submission with admission control,
// the shipping loop, the adaptive bitrate controller and blank-screen recovery.
//
// Lock order (one order for every thread; tested under ThreadSanitizer):
//   scratch  →  state  →  gfx_server  →  send_ring
// (`scratch` guards the conversion buffers of frame submission and is taken by it alone.)
// `pending` (the handler's per-connection hand-over cell) is taken only after `state`. The
// `sender` cell is a leaf: it is taken with no other lock held. Handler callbacks never run
// while the graphics server's mutex is held (the channel bridge collects them under that mutex
// and delivers them after releasing it), so no thread ever takes `state` inside `gfx_server`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/runtime/channel.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/display_pipeline.hpp"
#include "server/src/h264/vt_encoder.hpp"
#include "server/src/stats.hpp"

namespace quorix::h264 {

inline constexpr std::string_view kTarget = "quorix::h264";

// One encoder output (EncodedFrame, shared with VtEncoder): every submitted frame comes back
// exactly once, encoded or as a drop marker (`dropped`) when the encoder skipped or failed it,
// so the in-flight count never sticks.
using EncodedSender = runtime::Sender<EncodedFrame>;
using EncodedReceiver = runtime::Receiver<EncodedFrame>;

// A 4:2:0 picture (BT.709 full range): the luma plane and the interleaved Cb Cr plane.
struct Nv12View {
  const std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  const std::uint8_t* uv = nullptr;
  std::size_t uv_stride = 0;
};

// The encoder the pipeline drives: asynchronous submission, output on the channel given at
// creation (its only sender; dropping the encoder closes the channel). The picture is read
// before encode_nv12 returns.
class PipelineEncoder {
 public:
  virtual ~PipelineEncoder() = default;
  virtual base::Status encode_nv12(const Nv12View& picture, bool force_keyframe) = 0;
  // An encoder that converts the colours itself takes the BGRA frame as captured instead.
  virtual bool takes_bgra() const { return false; }
  virtual base::Status encode_bgra(std::span<const std::uint8_t> /*frame*/, std::size_t /*stride*/,
                                   bool /*force_keyframe*/) {
    return base::Error("this encoder takes 4:2:0 pictures only");
  }
  virtual base::Status set_bitrate(std::uint32_t bps) = 0;
  virtual base::Status set_keyframe_interval(std::uint32_t frames) = 0;
  virtual std::string description() const = 0;
};

struct EncoderParams {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 0;
  float keyframe_secs = 2.0f;
  bool hevc = false;
};
using EncoderFactory = std::function<base::Result<std::unique_ptr<PipelineEncoder>>(
    const EncoderParams&, EncodedSender)>;

enum class EgfxPhase { Inactive, Ready, Encoding };
enum class BlankRecoveryAction { Remap, Drop, Reactivate };
std::string_view action_name(BlankRecoveryAction a);

struct SendStamp {
  std::uint64_t frame_id = std::numeric_limits<std::uint64_t>::max();  // MAX: empty
  base::MonoTime sent_at{};
};
inline constexpr std::size_t kSendRingSize = 128;
struct SendRing {
  std::mutex mutex;
  std::array<SendStamp, kSendRingSize> slots{};
};

// The most frames between the encoder and the shipping thread, whatever the settings say.
inline constexpr std::uint32_t kMaxQueuedFrames = 8;

using Instant = base::MonoTime;

struct EgfxState {
  EgfxPhase phase = EgfxPhase::Inactive;
  bool ready = false;
  bool supports_avc = false;
  bool wants_hevc = false;
  bool force_idr = true;
  std::optional<std::uint16_t> surface_id;
  std::uint16_t surface_width = 0;
  std::uint16_t surface_height = 0;
  tessel::GfxServerHandle gfx_server;
  std::shared_ptr<std::atomic<bool>> legacy_fallback;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_submitted;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_shipped;
  std::shared_ptr<std::atomic<std::uint64_t>> last_sent_id;
  std::shared_ptr<std::atomic<std::uint64_t>> last_acked_id;
  std::shared_ptr<SendRing> send_ring;
  std::uint64_t generation = 0;
  Instant connected_at{}, last_ack_at{}, last_real_ack_at{}, last_ship_at{}, lossy_recovery_at{},
      let_through_at{}, floor_let_through_at{}, tick_at{}, rtt_window_start{}, calm_since{},
      last_nonzero_qoe_at{}, last_attempt_at{};
  std::optional<Instant> warmup_deadline;
  double rtt_min_current = std::numeric_limits<double>::infinity();
  double rtt_min_previous = std::numeric_limits<double>::infinity();
  double queue_delay_ms = 0;
  double ewma_queue_ms = 0;
  std::uint64_t lag_allowance = 0;
  std::uint64_t retransmits_seen = 0;
  std::uint32_t bitrate = 0;
  bool kf_stretched = false, congested = false, was_on_udp = false;
  bool acks_suspended = false, any_ack = false, demigrated = false;
  // Frames have gone out while graphics were on the reliable UDP tunnel.
  bool shipped_on_udp = false;
  std::uint32_t link_rtt_ms = 0;
  bool rtt_gate_logged = false;
  std::uint64_t zero_streak = 0, nonzero_run = 0, longest_run = 0, window_reports = 0,
                window_zeros = 0, window_best_run = 0;
  bool latched = false;
  std::uint64_t latch_threshold = 0;
  std::uint32_t attempts = 0;
  // Encoding phase only. Each installed encoder has an epoch of its own (unique in the
  // process) and counters of its own, so a shipping thread of an encoder that was replaced
  // can neither ship onto its successor's surface nor move its successor's counts.
  std::unique_ptr<PipelineEncoder> encoder;
  std::uint64_t encoder_epoch = 0;
};

struct StateCell {
  std::mutex mutex;
  EgfxState s;
};
struct SenderCell {
  std::mutex mutex;
  std::optional<tessel::ServerEventSender> sender;
};

struct BlankRequest {
  BlankRecoveryAction action = BlankRecoveryAction::Reactivate;
  tessel::GfxServerHandle server;
  std::uint16_t width = 0, height = 0;
  std::uint32_t attempt = 0;
};

struct AdaptiveDecision {
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> keyframe_frames;
};

// The per-connection initial state (phase Ready) for a connection of generation `gen`.
EgfxState initial_state(const DisplayPipelineConfig& cfg, std::uint64_t gen, Instant now,
                        std::uint32_t bitrate, std::uint32_t link_rtt_ms,
                        tessel::GfxServerHandle server,
                        std::shared_ptr<std::atomic<bool>> fallback);

// The handle through which a connection reaches its pipeline. Copies share every cell.
class EgfxPipeline {
 public:
  EgfxPipeline(DisplayPipelineConfig cfg, EncoderFactory encoders,
               const base::Clock* clock = &base::system_clock());

  const DisplayPipelineConfig& config() const { return cfg_; }
  // HEVC for a client that asks for it (the start-up decision; tests switch it on).
  bool hevc = false;

  // Hands one captured BGRA frame over: false when the pipeline is not active (the caller
  // serves the frame as bitmaps), true when it was taken (encoded, used for a recovery step,
  // or dropped by admission control).
  base::Result<bool> submit_bgra(std::span<const std::uint8_t> frame, std::size_t stride,
                                 bool force_idr);

  void force_idr();
  std::uint32_t take_reactivation_request();
  void reset_for_live_resize();
  void demigrate_on_resume();
  // True when the ack-lag admission rule would drop a frame now (nothing recorded).
  bool flush_held();
  // True when the client of the newest connection declined the pipeline (its capabilities have
  // no AVC420): no frame will be taken on that connection. A state left by an earlier connection
  // does not count.
  bool declined();
  // True when a submitted frame would be encoded now (the client's graphics channel is ready).
  bool accepting();

  // Thread body of "egfx-ship": returns when the encoder's channel closes.
  void ship_frames(EncodedReceiver rx, std::uint64_t epoch,
                   std::shared_ptr<std::atomic<std::uint64_t>> frames_shipped);

  // Evaluated under the state lock; public for tests.
  AdaptiveDecision adaptive_tick(EgfxState& s, Instant now);
  std::optional<BlankRequest> blank_evaluate(EgfxState& s, Instant now);
  base::Status blank_reactivate(std::uint16_t width, std::uint16_t height);
  base::Status blank_remap(const tessel::GfxServerHandle& server, std::uint16_t width,
                           std::uint16_t height);
  base::Status blank_drop();

  // Handler side (acknowledgements and quality reports); `generation` is the handler's.
  void on_frame_ack(std::uint64_t generation, std::uint32_t frame_id, std::uint32_t queue_depth);
  void on_qoe_metrics(std::uint64_t generation, std::uint32_t frame_id,
                      std::uint16_t time_diff_edr);

  std::shared_ptr<StateCell> state() const { return state_; }
  std::shared_ptr<SenderCell> sender() const { return sender_; }
  // The telemetry record the pipeline writes (the process's published one by default; null:
  // nothing is written).
  void set_live_stats(std::shared_ptr<LiveStats> record) { live_ = std::move(record); }
  const std::shared_ptr<LiveStats>& live_stats() const { return live_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  // The shipping thread's DVC encoder and the lists the session gives back once written.
  struct ShipBuffers;
  base::Status ship_batch(std::vector<EncodedFrame>& batch, std::uint64_t epoch, ShipBuffers& bufs);
  base::Status create_surface_locked(EgfxState& s);
  base::Status create_encoder_locked(EgfxState& s);
  enum class LagVerdict { Pass, LetThrough, Drop };
  LagVerdict ack_lag_verdict(const EgfxState& s, Instant now) const;
  std::uint64_t in_flight_limit() const;

  // BGRA → NV12 happens outside the state lock, into buffers kept from frame to frame; the
  // scratch mutex is taken before `state` and by submission only.
  struct Scratch {
    std::mutex mutex;
    base::Bytes y, uv;
  };

  DisplayPipelineConfig cfg_;
  EncoderFactory encoders_;
  std::shared_ptr<Scratch> scratch_ = std::make_shared<Scratch>();
  const base::Clock* clock_;
  std::shared_ptr<StateCell> state_;
  std::shared_ptr<SenderCell> sender_;
  std::shared_ptr<LiveStats> live_;
};

using SharedPipeline = std::shared_ptr<EgfxPipeline>;

// Bitstream conversions of the shipping thread.
// AVCC (4-byte big-endian lengths) to Annex-B start codes, parameter sets first on a key frame.
base::Bytes to_annex_b(const EncodedFrame& f);
base::Bytes to_length_prefixed(const EncodedFrame& f);
// Milliseconds since `since`, modulo 0xFFFFFFFF (0 when the clock reads earlier).
std::uint32_t frame_timestamp(Instant since, Instant now);

}  // namespace quorix::h264
