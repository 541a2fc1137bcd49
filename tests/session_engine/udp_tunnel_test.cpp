// The session's side of the UDP tunnel on a scripted session: DRDYNVC PDUs arriving over the
// tunnel are processed and their replies go back over the tunnel (never TCP), graphics messages
// of a migrated pipeline are routed to the listener under the session's cookie, and missing
// pieces drop data without failing the session.
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/channels.hpp"
#include "tests/session_engine/scripted_client.hpp"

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
