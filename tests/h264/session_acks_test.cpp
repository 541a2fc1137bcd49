// Frame acknowledgements through the live session: a scripted client opens the dynamic-channel
// transport and the graphics channel of a real session (client_accepted, the graphics factory,
// the pipeline with acknowledgement back-pressure), reads the AVC420 frames the session sends
// and acknowledges them, then withholds its acknowledgements, then resumes. Capture must be
// throttled to the lag limit (and one frame a second) while they are withheld and recover at
// once when they resume.
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/svc.hpp"
#include "server/rdp/server/channels.hpp"
#include "tests/h264/harness.hpp"
#include "tests/session_engine/scripted_client.hpp"

namespace {

using namespace h264test;
using namespace std::chrono_literals;
namespace dyn = rdp::drdynvc;
namespace eg = rdp::egfx;
constexpr std::uint16_t kDrdynvcId = 1004;

// A display whose updates hand a frame to the pipeline every 10 ms, as the capture session
// does, and never produce bitmaps.
class PipelineDisplay final : public tessel::RdpServerDisplay {
 public:
  explicit PipelineDisplay(std::shared_ptr<h::EgfxPipeline> p) : p_(std::move(p)) {}
  asio::awaitable<tessel::DesktopSize> size() override { co_return tessel::DesktopSize{64, 48}; }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize) override {
    co_return tessel::DesktopSize{64, 48};
  }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates() override {
    co_return std::unique_ptr<tessel::RdpServerDisplayUpdates>(std::make_unique<Frames>(p_));
  }

 private:
  class Frames final : public tessel::RdpServerDisplayUpdates {
   public:
    explicit Frames(std::shared_ptr<h::EgfxPipeline> p) : p_(std::move(p)), frame_(64 * 48 * 4, 0x30) {}
    asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
      for (;;) {
        // A reactivation asked for by blank-screen recovery, as the capture session takes it.
        if (std::uint32_t r = p_->take_reactivation_request())
          co_return std::optional<tessel::DisplayUpdate>(tessel::DisplayUpdate(
              tessel::DesktopSize{static_cast<std::uint16_t>(r >> 16), static_cast<std::uint16_t>(r & 0xFFFF)}));
        co_await runtime::sleep_for(10ms);
        (void)p_->submit_bgra(frame_, 64 * 4, false);
      }
    }

   private:
    std::shared_ptr<h::EgfxPipeline> p_;
    base::Bytes frame_;
  };
  std::shared_ptr<h::EgfxPipeline> p_;
};

// The client's end of the dynamic channels: DRDYNVC PDUs to and from the static channel,
// graphics messages reassembled and unwrapped.
struct DvcClient {
  kxtest::ScriptClient& c;
  std::optional<std::uint32_t> gfx_id;
  base::Bytes partial;
  std::size_t want = 0;
  std::vector<std::uint32_t> frames;  // StartFrame ids, in order
  std::size_t surfaces = 0;            // CreateSurface + MapSurfaceToOutput pairs seen

  asio::awaitable<void> send(const base::Bytes& dvc_pdu) {
    base::ByteWriter w;
    rdp::core::encode_channel_pdu_header({static_cast<std::uint32_t>(dvc_pdu.size()), 0x03}, w);
    w.bytes(dvc_pdu);
    auto frame = kx_test::send_data(kDrdynvcId, w.buffer());
    co_await c.write(frame);
  }
  asio::awaitable<void> send_gfx(const base::Bytes& gfx_pdu) {
    dyn::DataPdu p{{dyn::FieldType::for_value(*gfx_id), {0}, dyn::Cmd::Data}, *gfx_id, gfx_pdu};
    base::Bytes bytes = *dyn::encode_client_pdu(dyn::DrdynvcDataPdu(p));
    co_await send(bytes);
  }
  // Reads for `limit`, answering the transport's set-up; graphics frames land in `frames`.
  asio::awaitable<void> pump(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto pdu = co_await c.read_pdu(std::max(left, 1ms));
      if (!pdu) continue;
      if ((*pdu)[0] != 0x03) continue;  // fast-path output
      auto mcs = rdp::core::decode_mcs_frame(*pdu);
      if (!mcs) continue;
      auto* ind = std::get_if<rdp::core::SendDataIndication>(&*mcs);
      if (!ind || ind->channel_id != kDrdynvcId) continue;
      auto chunk = rdp::core::decode_svc_chunk(ind->user_data);
      if (!chunk) continue;
      auto spdu = dyn::decode_server_pdu(chunk->data);
      if (!spdu) continue;
      if (std::holds_alternative<dyn::CapabilitiesRequestPdu>(*spdu)) {
        base::Bytes caps = base::from_hex("50000200");
        co_await send(caps);
      } else if (auto* cr = std::get_if<dyn::CreateRequestPdu>(&*spdu)) {
        dyn::CreateResponsePdu rsp;
        rsp.channel_id = cr->channel_id;
        base::Bytes bytes = *dyn::encode_client_pdu(rsp);
        co_await send(bytes);
        if (cr->channel_name == eg::kChannelName) {
          gfx_id = cr->channel_id;
          base::Bytes adv = caps_advertise({{tessel::kGfxCapV81, 0x13}});
          co_await send_gfx(adv);
        }
      } else if (auto* d = std::get_if<dyn::DrdynvcDataPdu>(&*spdu)) {
        if (auto* f = std::get_if<dyn::DataFirstPdu>(d)) {
          if (f->channel_id != gfx_id) continue;
          partial = f->data;
          want = f->length;
        } else if (auto* p = std::get_if<dyn::DataPdu>(d)) {
          if (p->channel_id != gfx_id) continue;
          if (want) {
            partial.insert(partial.end(), p->data.begin(), p->data.end());
            if (partial.size() < want) continue;
            want = 0;
            message(partial);
          } else {
            message(p->data);
          }
        }
      }
    }
  }
  void message(const base::Bytes& m) {
    auto plain = eg::unwrap_segmented(m);
    if (!plain) return;
    auto pdus = eg::decode_pdus(*plain);
    if (!pdus) return;
    for (const auto& p : *pdus) {
      if (auto* s = std::get_if<eg::StartFrame>(&p)) frames.push_back(s->frame_id);
      if (std::holds_alternative<eg::MapSurfaceToOutput>(p)) ++surfaces;
    }
  }
};

TEST(EgfxSession, WithheldAcknowledgementsThrottleCaptureUntilTheyResume) {
  auto cfg = Rig::default_config();
  cfg.h264.ack_backpressure = true;
  cfg.h264.ack_max_lag = 4;
  cfg.h264.max_in_flight = 2;
  auto log = std::make_shared<FakeEncoderLog>();
  auto pipeline = std::make_shared<h::EgfxPipeline>(cfg, fake_factory(log));

  kxtest::ScriptedSession session({64, 48});
  session.server = tessel::RdpServerBuilder::create()
                       .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                       .with_no_security()
                       .with_input_handler(std::make_unique<kxtest::RecordingInput>(nullptr, session.input))
                       .with_display_handler(std::make_unique<PipelineDisplay>(pipeline))
                       .with_gfx_factory(std::make_unique<h::MacGfxFactory>(pipeline))
                       .build();
  // The connection's static channels as the acceptor would attach them: DRDYNVC with the
  // graphics channel from the same pipeline.
  auto result = session.result();
  tessel::ChannelSources src;
  src.gfx = std::make_shared<h::MacGfxFactory>(pipeline);
  auto channels = tessel::build_channels(src);
  for (auto& p : channels.static_channels) result.static_channels.insert(std::move(p));
  ASSERT_TRUE(result.static_channels.attach_channel_id("drdynvc", kDrdynvcId));

  std::size_t flowing = 0, withheld = 0, resumed = 0;
  auto outcome = session.run(
      [&](kxtest::ScriptClient& c) -> asio::awaitable<void> {
        DvcClient dvc{c, std::nullopt, {}, 0, {}, 0};
        co_await dvc.pump(1500ms);  // set-up; frames start
        if (!dvc.gfx_id) co_return;
        auto ack_all = [&](std::chrono::milliseconds d) -> asio::awaitable<std::size_t> {
          std::size_t n = 0;
          const auto end = std::chrono::steady_clock::now() + d;
          while (std::chrono::steady_clock::now() < end) {
            std::size_t before = dvc.frames.size();
            co_await dvc.pump(20ms);
            n += dvc.frames.size() - before;
            if (!dvc.frames.empty()) {
              base::Bytes ack = frame_ack(dvc.frames.back());
              co_await dvc.send_gfx(ack);
            }
          }
          co_return n;
        };
        (void)co_await ack_all(300ms);
        flowing = co_await ack_all(1000ms);
        std::size_t before = dvc.frames.size();
        co_await dvc.pump(2500ms);  // acknowledgements withheld
        withheld = dvc.frames.size() - before;
        resumed = co_await ack_all(1000ms);
        auto dpu = kx_test::mcs_frame(rdp::core::DisconnectProviderUltimatum{});
        co_await c.write(dpu);
      },
      std::move(result));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  std::printf("[egfx] frames per second: acknowledged %zu, withheld %.1f, resumed %zu\n", flowing,
              double(withheld) / 2.5, resumed);
  // Acknowledged, a frame every 10 ms gets through (well over 40 a second), several times the
  // withheld rate.
  EXPECT_GE(flowing, 40u);
  EXPECT_GT(double(flowing), 4.0 * double(withheld) / 2.5);
  // Withheld: the lag limit of 4, then one frame a second.
  EXPECT_LE(withheld, 4u + 3u);
  EXPECT_GE(withheld, 1u);
  // Resumed, frames flow again at several times the withheld rate (an absolute rate would be a
  // guess about the machine: under the sanitizers on a loaded machine it is well below 40).
  EXPECT_GE(resumed, 10u);
  EXPECT_GT(double(resumed), 4.0 * double(withheld) / 2.5);
}

// A client that decodes and acknowledges every frame and reports timeDiffEDR `edr` in a QoE
// report for each, against a live session; what the session did about it.
struct BlankRun {
  std::size_t surfaces = 0;
  std::optional<tessel::SessionOutcome> outcome;
  std::uint32_t drops = 0;     // blank-recovery drops counted
  std::uint32_t attempts = 0;  // recovery attempts on the connection
};

BlankRun blank_run(bool reactivate, std::uint32_t max_attempts, std::uint16_t edr) {
  auto cfg = Rig::default_config();
  cfg.blank.enabled = true;
  cfg.blank.reactivate = reactivate;
  cfg.blank.max_attempts = max_attempts;
  cfg.blank.arm = 300ms;
  cfg.blank.retry = 500ms;
  cfg.blank.max_wait = 400ms;
  cfg.blank.heal_confirm = 800ms;
  auto pipeline = std::make_shared<h::EgfxPipeline>(cfg, fake_factory(std::make_shared<FakeEncoderLog>()));
  kxtest::ScriptedSession session({64, 48});
  session.server = tessel::RdpServerBuilder::create()
                       .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                       .with_no_security()
                       .with_input_handler(std::make_unique<kxtest::RecordingInput>(nullptr, session.input))
                       .with_display_handler(std::make_unique<PipelineDisplay>(pipeline))
                       .with_gfx_factory(std::make_unique<h::MacGfxFactory>(pipeline))
                       .build();
  auto result = session.result();
  tessel::ChannelSources src;
  src.gfx = std::make_shared<h::MacGfxFactory>(pipeline);
  auto channels = tessel::build_channels(src);
  for (auto& p : channels.static_channels) result.static_channels.insert(std::move(p));
  EXPECT_TRUE(result.static_channels.attach_channel_id("drdynvc", kDrdynvcId));
  BlankRun out;
  auto outcome = session.run(
      [&](kxtest::ScriptClient& c) -> asio::awaitable<void> {
        DvcClient dvc{c, std::nullopt, {}, 0, {}, 0};
        const auto end = std::chrono::steady_clock::now() + 4s;
        std::uint32_t acked = 0;
        while (std::chrono::steady_clock::now() < end) {
          co_await dvc.pump(20ms);
          if (!dvc.gfx_id || dvc.frames.empty() || dvc.frames.back() == acked) continue;
          acked = dvc.frames.back();
          base::Bytes ack = frame_ack(acked);
          co_await dvc.send_gfx(ack);
          base::Bytes report = qoe(acked, edr);
          co_await dvc.send_gfx(report);
        }
        out.surfaces = dvc.surfaces;
      },
      std::move(result));
  if (outcome) out.outcome = *outcome;
  out.drops = pipeline->config().blank_drops->load();
  std::lock_guard l(pipeline->state()->mutex);
  out.attempts = pipeline->state()->s.attempts;
  return out;
}

TEST(EgfxSession, BlankScreenRecoveryThroughTheLiveSession) {
  using Kind = tessel::SessionOutcome::Kind;
  // Reactivate first: the session asks for a deactivation–reactivation at the surface's size.
  auto r = blank_run(true, 2, 0);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->kind, Kind::DeactivationReactivation);
  EXPECT_EQ(r.outcome->size.width, 64);
  EXPECT_EQ(r.outcome->size.height, 48);
  EXPECT_EQ(r.surfaces, 1u);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.drops, 0u);
  // Without reactivation: a fresh surface mapped over the output (Remap), then the connection
  // is dropped (Quit) so the client reconnects.
  auto d = blank_run(false, 2, 0);
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.outcome->kind, Kind::Disconnect);
  EXPECT_EQ(d.surfaces, 2u);
  EXPECT_EQ(d.attempts, 2u);
  EXPECT_EQ(d.drops, 1u);
  // A presenting client is never touched: one surface, no attempt, no reactivation.
  auto p = blank_run(true, 2, 9);
  // (The session ends when the script closes its socket.)
  if (p.outcome) {
    EXPECT_NE(p.outcome->kind, Kind::DeactivationReactivation);
  }
  EXPECT_EQ(p.surfaces, 1u);
  EXPECT_EQ(p.attempts, 0u);
  EXPECT_EQ(p.drops, 0u);
}

}  // namespace
