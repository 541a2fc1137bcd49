// The session's side of the UDP tunnel on a scripted session: DRDYNVC PDUs arriving over the
// tunnel are processed and their replies go back over the tunnel (never TCP), graphics messages
// of a migrated pipeline are routed to the listener under the session's cookie, and missing
// pieces drop data without failing the session.
#include <algorithm>
#include <deque>

#include "common/rdp/drdynvc/pdu.hpp"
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
  base::Result<tessel::dvc::DvcMessages> start(std::uint32_t) override { return tessel::dvc::DvcMessages{}; }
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

base::Bytes client_pdu(const dyn::DrdynvcClientPdu& p) { return std::move(dyn::encode_client_pdu(p)).value(); }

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
        f.from_listener.send(client_pdu(dyn::DrdynvcDataPdu{dyn::DataPdu{{}, 0, base::Bytes{1, 2, 3}}}));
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
  for (int i = 0; i < 3; ++i) msgs.push_back(rdp::SvcMessage{base::Bytes(100, static_cast<std::uint8_t>(i)), 0});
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
  auto [tx, to_listener] = runtime::unbounded_channel<tessel::TunnelOutbound>();
  s.server->set_multitransport_tunnel_sender(std::move(tx));
  s.server->multitransport = tessel::MultitransportRecord{9, cookie, 1, true, true};
  // The listener, driven in memory with its own clock: a dead verdict after 2 s of silence.
  mt::CookieRegistry registry;
  mt::ListenerKnobs knobs;
  knobs.dead_ms = 2000;
  knobs.cooldown_secs = 0;
  mt::ListenerCore core(mt::ListenerConfig{}, knobs, kx_test::make_tls_server_context(), registry,
                        nullptr);
  auto [itx, irx] = runtime::unbounded_channel<base::Bytes>();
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
