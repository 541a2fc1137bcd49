// The session's side of the UDP tunnel on a scripted session: DRDYNVC PDUs arriving over the
// tunnel are processed and their replies go back over the tunnel (never TCP), graphics messages
// of a migrated pipeline are routed to the listener under the session's cookie, and missing
// pieces drop data without failing the session.
#include <algorithm>
#include <deque>
#include <map>

#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "server/rdp/server/channels.hpp"
#include "server/rdp/server/multitransport/listener.hpp"
#include "tests/session_engine/scripted_client.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"

namespace {

using namespace kxtest;
namespace dyn = rdp::drdynvc;

class ReplyingDvc final : public tessel::dvc::DvcProcessor {
 public:
  std::string_view channel_name() const override { return "TEST_TUNNEL"; }
  base::Result<tessel::dvc::DvcMessages> start(std::uint32_t) override {
    return tessel::dvc::DvcMessages{};
  }
  base::Result<tessel::dvc::DvcMessages> process(std::uint32_t, base::ByteView) override {
    tessel::dvc::DvcMessages out;
    out.push_back(std::make_unique<rdp::RawEncodable>("Reply", base::Bytes{7, 7}));
    return out;
  }
};

struct TunnelFixture {
  ScriptedSession s;
  std::array<std::uint8_t, 16> cookie{};
  std::optional<runtime::Receiver<tessel::TunnelOutbound>> to_listener;
  runtime::Sender<base::Bytes> from_listener;
  tessel::acceptor::AcceptorResult res;

  explicit TunnelFixture(bool with_sender = true, bool with_cookie = true) {
    cookie.fill(0xC5);
    if (with_sender) {
      auto [tx, rx] = runtime::unbounded_channel<tessel::TunnelOutbound>();
      s.server->set_multitransport_tunnel_sender(std::move(tx));
      to_listener = std::move(rx);
    }
    if (with_cookie) s.server->multitransport = tessel::MultitransportRecord{9, cookie, 1, true};
    auto [itx, irx] = runtime::unbounded_channel<base::Bytes>();
    from_listener = std::move(itx);
    s.server->tunnel_inbound = std::move(irx);
    res = s.result();
    tessel::dvc::DrdynvcServer dvc;
    dvc.with_dynamic_channel(std::make_unique<ReplyingDvc>());
    res.static_channels.insert(std::make_unique<tessel::DrdynvcChannel>(std::move(dvc)));
  }

  std::vector<tessel::TunnelOutbound> shipped() {
    std::vector<tessel::TunnelOutbound> out;
    if (!to_listener) return out;
    while (auto m = to_listener->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

base::Bytes client_pdu(const dyn::DrdynvcClientPdu& p) {
  return std::move(dyn::encode_client_pdu(p)).value();
}

// The client's disconnect, so the session ends cleanly.
base::Bytes dpu() {
  rdp::core::DisconnectProviderUltimatum d;
  d.reason = 3;
  return kx_test::mcs_frame(d);
}

}  // namespace

TEST(UdpTunnelSession, InboundTunnelPdusAreProcessedAndRepliesGoBackOverTheTunnel) {
  CaptureSink sink;
  TunnelFixture f;
  auto r = f.s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        // The capabilities response makes the server create its channels; the channel then
        // opens and its data is answered — all of it over the tunnel.
        f.from_listener.send(client_pdu(dyn::CapabilitiesResponsePdu{{}, dyn::CapsVersion::V1}));
        co_await runtime::sleep_for(100ms);
        f.from_listener.send(client_pdu(dyn::CreateResponsePdu{{}, 0, dyn::CreationStatus{0}}));
        co_await runtime::sleep_for(100ms);
        f.from_listener.send(
            client_pdu(dyn::DrdynvcDataPdu{dyn::DataPdu{{}, 0, base::Bytes{1, 2, 3}}}));
        co_await runtime::sleep_for(100ms);
        co_await c.write(dpu());
      },
      std::move(f.res));
  ASSERT_TRUE(r) << r.error().to_string();
  auto out = f.shipped();
  ASSERT_GE(out.size(), 2u) << "the create request and the reply";
  for (const auto& m : out) EXPECT_EQ(m.cookie, f.cookie);
  auto first = dyn::decode_server_pdu(out.front().pdu);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(std::holds_alternative<dyn::CreateRequestPdu>(*first));
  auto last = dyn::decode_server_pdu(out.back().pdu);
  ASSERT_TRUE(last);
  auto* data = std::get_if<dyn::DrdynvcDataPdu>(&*last);
  ASSERT_TRUE(data);
  ASSERT_TRUE(std::holds_alternative<dyn::DataPdu>(*data));
  EXPECT_EQ(std::get<dyn::DataPdu>(*data).data, (base::Bytes{7, 7}));
}

TEST(UdpTunnelSession, MigratedGraphicsGoToTheListenerUnderTheSessionsCookie) {
  TunnelFixture f;
  f.s.server->egfx_migrated = true;
  std::vector<rdp::SvcMessage> msgs;
  for (int i = 0; i < 3; ++i)
    msgs.push_back(rdp::SvcMessage{base::Bytes(100, static_cast<std::uint8_t>(i)), 0});
  auto r = f.s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        f.s.server->event_sender().send(tessel::event::Egfx{msgs});
        co_await runtime::sleep_for(100ms);
        co_await c.write(dpu());
      },
      std::move(f.res));
  ASSERT_TRUE(r) << r.error().to_string();
  auto out = f.shipped();
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].cookie, f.cookie);
    EXPECT_EQ(out[i].pdu, base::Bytes(100, static_cast<std::uint8_t>(i)));
  }
}

// The graphics path's Soft-Sync (the tunnel bound, the client's S_OK in, graphics to move) goes
// only to a client that announced SOFTSYNC_TCP_TO_UDP. A second picture marks the point by
// which the Soft-Sync request would have been written after the first.
TEST(UdpTunnelSession, GraphicsPathSoftSyncOnlyForAClientThatAnnouncedIt) {
  const base::Bytes soft_sync =
      dyn::encode_pdu(dyn::DrdynvcServerPdu{dyn::SoftSyncRequestPdu::for_channels(1, {})}).value();
  const base::Bytes first(64, 0x11), second(64, 0x22);
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "not announced");
    ScriptedSession s;
    s.server->multitransport = tessel::MultitransportRecord{9, {}, 1, false, true};
    s.server->multitransport.client_soft_sync = announced;
    s.server->udp_migrate_egfx = true;
    s.server->tunnel_bound = std::make_shared<std::atomic<bool>>(true);
    auto res = s.result();
    res.static_channels.insert(
        std::make_unique<tessel::DrdynvcChannel>(tessel::dvc::DrdynvcServer{}));
    res.static_channels.attach_channel_id("drdynvc", 1004);
    bool saw_soft_sync = false, saw_second = false;
    auto contains = [](const base::Bytes& b, const base::Bytes& what) {
      return std::search(b.begin(), b.end(), what.begin(), what.end()) != b.end();
    };
    auto r = s.run(
        [&](ScriptClient& c) -> asio::awaitable<void> {
          s.server->event_sender().send(tessel::event::Egfx{{rdp::SvcMessage{first, 0}}});
          s.server->event_sender().send(tessel::event::Egfx{{rdp::SvcMessage{second, 0}}});
          auto p = co_await c.read_until(
              [&](const base::Bytes& b) {
                saw_soft_sync |= contains(b, soft_sync);
                return contains(b, second);
              },
              10s);
          saw_second = p.has_value();
          co_await c.write(dpu());
        },
        std::move(res));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(saw_second);
    EXPECT_EQ(saw_soft_sync, announced);
    EXPECT_EQ(s.server->multitransport.soft_sync_sent, announced);
  }
}

TEST(UdpTunnelSession, MissingSenderOrCookieDropsWithoutFailingTheSession) {
  struct Case {
    bool sender;
    bool cookie;
    const char* warning;
  };
  for (Case k : {Case{false, true, "migrated channel data but no tunnel sender; dropping"},
                 Case{true, false, "migrated channel data but no migration cookie; dropping"}}) {
    CaptureSink sink;
    TunnelFixture f(k.sender, k.cookie);
    f.s.server->egfx_migrated = true;
    std::vector<rdp::SvcMessage> msgs{rdp::SvcMessage{base::Bytes{1}, 0}};
    auto r = f.s.run(
        [&](ScriptClient& c) -> asio::awaitable<void> {
          f.s.server->event_sender().send(tessel::event::Egfx{msgs});
          co_await runtime::sleep_for(100ms);
          co_await c.write(dpu());
        },
        std::move(f.res));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(sink.count(k.warning), 1u) << k.warning;
    EXPECT_TRUE(f.shipped().empty());
  }
}

// The UDP listener's own verdict on a dead tunnel reaches the session: it closes the session's
// inbound channel, and the session moves graphics back to TCP at once (lowering the over-UDP flag
// the graphics pipeline watches for its key frame), without any acknowledgement watchdog.
TEST(UdpTunnelSession, ListenerDeadVerdictMovesGraphicsBackToTcp) {
  namespace mt = tessel::multitransport;
  CaptureSink sink;
  ScriptedSession s;
  std::array<std::uint8_t, 16> cookie{};
  cookie.fill(0x5D);
  auto tx_to_listener =
      runtime::unbounded_channel<tessel::TunnelOutbound>();  // not a structured binding: the
                                                             // lambdas capture these
  auto& tx = tx_to_listener.first;
  auto& to_listener = tx_to_listener.second;
  s.server->set_multitransport_tunnel_sender(std::move(tx));
  s.server->multitransport = tessel::MultitransportRecord{9, cookie, 1, true, true};
  // The listener, driven in memory with its own clock: a dead verdict after 2 s of silence.
  mt::CookieRegistry registry;
  mt::ListenerKnobs knobs;
  knobs.dead_ms = 2000;
  knobs.cooldown_secs = 0;
  mt::ListenerCore core(mt::ListenerConfig{}, knobs, kx_test::make_tls_server_context(), registry,
                        nullptr);
  auto itx_irx = runtime::unbounded_channel<base::Bytes>();  // not a structured binding: the
                                                             // lambdas capture these
  auto& itx = itx_irx.first;
  auto& irx = itx_irx.second;
  s.server->tunnel_bound = registry.register_cookie(cookie, 9, std::move(itx));
  s.server->tunnel_inbound = std::move(irx);
  const mt::Address peer(asio::ip::make_address("127.0.0.1"), 50123);
  kx_test::TunnelClient client(cookie, 9);
  std::uint64_t now = 0;
  auto exchange = [&](std::vector<base::Bytes> from_client) {
    std::deque<base::Bytes> q(from_client.begin(), from_client.end());
    for (int guard = 0; guard < 100000 && !q.empty(); ++guard) {
      std::vector<mt::Outgoing> out;
      core.on_datagram(peer, q.front(), now, out);
      q.pop_front();
      for (auto& o : out)
        for (auto& r : client.on_datagram(o.datagram, now)) q.push_back(std::move(r));
    }
  };
  exchange({client.syn()});
  for (int i = 0; i < 400 && !client.create_response(); ++i) {
    now += 25;
    std::vector<mt::Outgoing> out;
    core.on_tick(now, out);
    std::vector<base::Bytes> back;
    for (auto& o : out)
      for (auto& r : client.on_datagram(o.datagram, now)) back.push_back(std::move(r));
    for (auto& r : client.tick(now)) back.push_back(std::move(r));
    exchange(std::move(back));
  }
  ASSERT_TRUE(client.create_response());
  ASSERT_TRUE(s.server->tunnel_bound->load());
  auto egfx_on_udp = std::make_shared<std::atomic<bool>>(true);
  s.server->egfx_over_udp = egfx_on_udp;
  s.server->egfx_migrated = true;
  const base::Bytes before(100, 0xB1), after(100, 0xE7);
  std::vector<tessel::TunnelOutbound> shipped;
  bool after_over_tcp = false;
  auto res = s.result();
  res.static_channels.insert(
      std::make_unique<tessel::DrdynvcChannel>(tessel::dvc::DrdynvcServer{}));
  res.static_channels.attach_channel_id("drdynvc", 1004);
  auto r = s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        s.server->event_sender().send(tessel::event::Egfx{{rdp::SvcMessage{before, 0}}});
        co_await runtime::sleep_for(100ms);
        while (auto m = to_listener.try_recv()) shipped.push_back(std::move(*m));
        // The client's datagrams stop; the listener's clock runs past the threshold.
        now += 2500;
        std::vector<mt::Outgoing> out;
        core.on_tick(now, out);
        co_await runtime::sleep_for(100ms);
        s.server->event_sender().send(tessel::event::Egfx{{rdp::SvcMessage{after, 0}}});
        auto p = co_await c.read_until(
            [&](const base::Bytes& b) {
              return std::search(b.begin(), b.end(), after.begin(), after.end()) != b.end();
            },
            3s);
        after_over_tcp = p.has_value();
        co_await c.write(dpu());
      },
      std::move(res));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(shipped.size(), 1u) << "graphics went over the tunnel while it was alive";
  EXPECT_EQ(shipped[0].pdu, before);
  EXPECT_FALSE(s.server->tunnel_bound->load());
  EXPECT_FALSE(egfx_on_udp->load()) << "the pipeline's over-UDP flag falls with the verdict";
  EXPECT_FALSE(s.server->egfx_migrated);
  EXPECT_TRUE(after_over_tcp) << "graphics after the verdict go over TCP";
  while (auto m = to_listener.try_recv())
    EXPECT_NE(m->pdu, after) << "nothing after the verdict goes to the tunnel";
  EXPECT_EQ(
      sink.count("UDP tunnel lost — its channels are back on TCP for the rest of this session"),
      1u);
}

// Where each wave goes: over the lossy tunnel as a Wave2 on "AUDIO_PLAYBACK_LOSSY_DVC" (wTimeStamp
// 0, the confirmed format number, block numbers in order) only when a Soft-Sync moved that channel
// and the format the client confirmed there is the sound the static channel streams in;
// otherwise on the static sound channel.
namespace {
namespace snd = rdp::rdpsnd;

const snd::AudioFormat kPcm{snd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}};
const snd::AudioFormat kAac{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}};

// A static sound channel that streams in a given format and marks its waves.
class StreamingSound final : public tessel::StaticChannelBackend {
 public:
  explicit StreamingSound(snd::AudioFormat f) : format_(std::move(f)) {}
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override {
    return std::vector<rdp::SvcMessage>{};
  }
  base::Result<std::vector<rdp::SvcMessage>> wave(base::ByteView audio, std::uint32_t) override {
    base::Bytes marked{0xEE, 0xEE, 0xEE, 0xEE};
    marked.insert(marked.end(), audio.begin(), audio.end());
    return std::vector<rdp::SvcMessage>{rdp::SvcMessage{marked, 0}};
  }
  std::optional<snd::AudioFormat> wave_format() const override { return format_; }

 private:
  snd::AudioFormat format_;
};

struct WaveSound : tessel::SoundServerFactory {
  explicit WaveSound(tessel::WaveSender* out) : out_(out) {}
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::StaticChannelBackend> build_backend() override { return nullptr; }
  void set_audio_sender(tessel::WaveSender s) override { *out_ = std::move(s); }
  tessel::WaveSender* out_;
};

base::Bytes dvc_data(std::uint32_t channel, const base::Bytes& msg) {
  std::vector<rdp::SvcMessage> out;
  EXPECT_TRUE(dyn::encode_dvc_bytes(channel, msg, 0, out));
  return out.at(0).data;
}
}  // namespace

TEST(UdpTunnelSession, WavesTakeTheLossyTunnelOnlyAfterSoftSyncAndInTheStaticChannelsFormat) {
  struct Case {
    const char* name;
    std::vector<snd::AudioFormat> dvc_client_formats;
    bool soft_sync_listed;
    bool lossy;
  };
  for (const Case& k : {Case{"moved, same format", {kPcm}, true, true},
                        Case{"moved, the client chose AAC there", {kPcm, kAac}, true, false},
                        Case{"never listed by a Soft-Sync", {kPcm}, false, false}}) {
    CaptureSink sink;
    ScriptedSession s;
    tessel::WaveSender waves;
    s.server = tessel::RdpServerBuilder::create()
                   .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                   .with_no_security()
                   .with_input_handler(std::make_unique<RecordingInput>())
                   .with_display_handler(std::make_unique<FixedDisplay>(s.size))
                   .with_sound_factory(std::make_unique<WaveSound>(&waves))
                   .build();
    std::array<std::uint8_t, 16> cookie{};
    cookie.fill(0xA7);
    auto tx_to_listener =
        runtime::unbounded_channel<tessel::TunnelOutbound>();  // not a structured binding: the
                                                               // lambdas capture these
    auto& tx = tx_to_listener.first;
    auto& to_listener = tx_to_listener.second;
    s.server->set_multitransport_tunnel_sender(std::move(tx));
    s.server->multitransport = tessel::MultitransportRecord{9, cookie, 2, true, true};
    s.server->udp_audio_formats =
        std::vector<tessel::AudioFormat>{{1, 2, 44100, 176400, 4, 16, {}}};
    s.server->lossy_audio_migrated = k.soft_sync_listed;
    s.server->tunnel_bound = std::make_shared<std::atomic<bool>>(true);
    auto itx_irx = runtime::unbounded_channel<base::Bytes>();  // not a structured binding: the
                                                               // lambdas capture these
    auto& itx = itx_irx.first;
    auto& irx = itx_irx.second;
    s.server->tunnel_inbound = std::move(irx);
    auto res = s.result();
    tessel::dvc::DrdynvcServer dvc;
    dvc.with_dynamic_channel(std::make_unique<tessel::multitransport::AudioLossyDvc>(
        "AUDIO_PLAYBACK_DVC", std::vector<snd::AudioFormat>{kPcm}, s.server->udp_audio_format(),
        false));
    dvc.with_dynamic_channel(std::make_unique<tessel::multitransport::AudioLossyDvc>(
        "AUDIO_PLAYBACK_LOSSY_DVC", std::vector<snd::AudioFormat>{}, nullptr, true));
    res.static_channels.insert(std::make_unique<tessel::DrdynvcChannel>(std::move(dvc)));
    res.static_channels.attach_channel_id("drdynvc", 1004);
    res.static_channels.insert(
        std::make_unique<tessel::RdpsndServer>(std::make_unique<StreamingSound>(kPcm)));
    res.static_channels.attach_channel_id("rdpsnd", 1005);
    std::vector<tessel::TunnelOutbound> shipped;
    int static_waves = 0;
    auto r = s.run(
        [&](ScriptClient& c) -> asio::awaitable<void> {
          // The client's side of the dynamic channels arrives over the tunnel here, for brevity.
          itx.send(client_pdu(dyn::CapabilitiesResponsePdu{{}, dyn::CapsVersion::V2}));
          std::map<std::string, std::uint32_t> ids;
          for (int i = 0; i < 300 && ids.size() < 2; ++i) {
            co_await runtime::sleep_for(10ms);
            while (auto m = to_listener.try_recv()) {
              auto pdu = dyn::decode_server_pdu(m->pdu);
              if (pdu)
                if (auto* cr = std::get_if<dyn::CreateRequestPdu>(&*pdu))
                  ids[cr->channel_name] = cr->channel_id;
            }
          }
          for (const auto& [name, id] : ids)
            itx.send(client_pdu(dyn::CreateResponsePdu{{}, id, dyn::CreationStatus{0}}));
          const std::uint32_t reliable = ids["AUDIO_PLAYBACK_DVC"];
          snd::AudioFormatsPdu formats;
          formats.version = 8;
          formats.formats = k.dvc_client_formats;
          itx.send(dvc_data(reliable, *snd::encode_audio_formats(formats)));
          itx.send(dvc_data(reliable, snd::encode_quality_mode({snd::HIGH_QUALITY})));
          itx.send(dvc_data(reliable, snd::encode_training({0, 0, {}})));
          // The training is confirmed once the chosen number is published.
          for (int i = 0; i < 300 && s.server->udp_audio_format()->load() == 0xFFFFFFFFu; ++i)
            co_await runtime::sleep_for(10ms);
          co_await runtime::sleep_for(20ms);
          while (to_listener.try_recv()) {
          }
          for (std::uint8_t i = 0; i < 3; ++i)
            (void)waves.send(tessel::WaveMessage{base::Bytes(40, i), 1000u + i, 1.0});
          for (int i = 0; i < 3; ++i) {
            auto p = co_await c.read_until(
                [](const base::Bytes& b) {
                  const base::Bytes mark{0xEE, 0xEE, 0xEE, 0xEE};
                  return std::search(b.begin(), b.end(), mark.begin(), mark.end()) != b.end();
                },
                k.lossy ? 300ms : 3s);
            if (p) ++static_waves;
          }
          for (int i = 0; i < 300 && shipped.size() < 3; ++i) {
            while (auto m = to_listener.try_recv()) shipped.push_back(std::move(*m));
            if (k.lossy)
              co_await runtime::sleep_for(10ms);
            else
              break;
          }
          co_await c.write(dpu());
        },
        std::move(res));
    ASSERT_TRUE(r) << r.error().to_string();
    if (!k.lossy) {
      EXPECT_EQ(static_waves, 3) << k.name;
      EXPECT_TRUE(shipped.empty()) << k.name;
      continue;
    }
    EXPECT_EQ(static_waves, 0) << k.name;
    ASSERT_EQ(shipped.size(), 3u) << k.name;
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto pdu = dyn::decode_server_pdu(shipped[i].pdu);
      ASSERT_TRUE(pdu);
      auto* data = std::get_if<dyn::DrdynvcDataPdu>(&*pdu);
      ASSERT_TRUE(data && std::holds_alternative<dyn::DataPdu>(*data));
      auto w = snd::decode_wave2(*snd::decode_header(std::get<dyn::DataPdu>(*data).data));
      ASSERT_TRUE(w);
      EXPECT_EQ(w->timestamp, 0);
      EXPECT_EQ(w->format_no, 0);
      EXPECT_EQ(w->block_no, i);
      EXPECT_EQ(w->audio_timestamp, 1000u + i);
      EXPECT_EQ(w->data, base::Bytes(40, i));
    }
    EXPECT_EQ(sink.count("P2.4b 2b-iv-B: streaming Wave2 audio over the LOSSY UDP/DTLS tunnel"),
              1u);
  }
}
