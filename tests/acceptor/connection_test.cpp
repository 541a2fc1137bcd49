#include "server/rdp/acceptor/connection.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/framing.hpp"
#include "tests/support/client_pdus.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/x224.hpp"

namespace {

using namespace tessel::acceptor;
namespace core = rdp::core;
using base::Bytes;

class NamedChannel : public core::SvcProcessor {
 public:
  explicit NamedChannel(std::string name) : name_(std::move(name)) {}
  std::string_view channel_name() const override { return name_; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override { return std::vector<rdp::SvcMessage>{}; }

 private:
  std::string name_;
};
struct Cliprdr : NamedChannel {
  Cliprdr() : NamedChannel("cliprdr") {}
};
struct Rdpsnd : NamedChannel {
  Rdpsnd() : NamedChannel("rdpsnd") {}
};

Bytes connection_request(std::uint32_t protocols) {
  core::ConnectionRequest req;
  req.cookie = "alice";
  req.negotiation = core::NegotiationRequest{0, protocols};
  base::ByteWriter w;
  EXPECT_TRUE(req.encode(w));
  return w.take();
}

struct ClientOptions {
  std::uint16_t width = 1024, height = 768;
  std::uint16_t early = core::kRnsUdCsSupportErrinfoPdu;
  std::vector<std::string> channels;
  bool message_channel = false;
  std::optional<std::uint32_t> multitransport;
};

Bytes connect_initial(const ClientOptions& o) {
  core::ClientConnectInitial ci;
  core::ClientCoreData cd;
  cd.desktop_width = o.width;
  cd.desktop_height = o.height;
  cd.client_name = "testbox";
  cd.keyboard_layout = 0x409;
  cd.client_build = 2600;
  cd.early_capability_flags = o.early;
  ci.gcc.blocks.core = cd;
  ci.gcc.blocks.security = core::ClientSecurityData{};
  core::ClientNetworkData net;
  for (auto& n : o.channels) net.channels.push_back(core::ChannelDef{n, core::kChannelOptionInitialized});
  ci.gcc.blocks.network = net;
  if (o.message_channel) ci.gcc.blocks.message_channel = core::ClientMessageChannelData{};
  if (o.multitransport) ci.gcc.blocks.multitransport = core::MultitransportChannelData{*o.multitransport};
  base::ByteWriter w;
  EXPECT_TRUE(ci.encode(w));
  return w.take();
}



Bytes client_info(const std::string& user, const std::string& password, const std::string& domain) {
  core::ClientInfoPdu pdu;
  pdu.info.user_name = user;
  pdu.info.password = password;
  pdu.info.domain = domain;
  base::ByteWriter w;
  EXPECT_TRUE(pdu.encode(w));
  return kx_test::send_data(1003, w.buffer());
}


std::vector<core::CapabilitySet> server_caps() {
  return {core::GeneralCapability{}, core::BitmapCapability{32, 1, 1, 1, 1920, 1080}};
}

// Drives an acceptor through the whole sequence, skipping TLS and CredSSP (as the drivers
// would after doing them), and records what the server wrote.
struct Driver {
  Acceptor acc;
  std::vector<Bytes> written;
  base::Status last;

  explicit Driver(Acceptor a) : acc(std::move(a)) {}

  // Steps until the acceptor waits for input or fails; returns false on failure.
  bool pump() {
    while (!acc.is_terminal() && acc.next_pdu_hint() == PduHint::None &&
           acc.state() != AcceptorStateKind::SecurityUpgrade && acc.state() != AcceptorStateKind::Credssp) {
      if (!feed({})) return false;
    }
    return true;
  }
  bool feed(const Bytes& in) {
    Bytes out;
    base::ByteWriter w(out);
    auto r = acc.step(in, w);
    if (!out.empty()) written.push_back(out);
    if (!r) {
      last = std::move(r).take_error();
      return false;
    }
    return true;
  }
};

Driver connect_to_confirm(Acceptor acc, const ClientOptions& o, std::uint32_t client_protocols) {
  Driver run(std::move(acc));
  EXPECT_TRUE(run.feed(connection_request(client_protocols)));
  EXPECT_TRUE(run.pump());
  if (run.acc.reached_security_upgrade()) run.acc.mark_security_upgrade_as_done();
  if (run.acc.should_perform_credssp()) run.acc.mark_credssp_as_done();
  EXPECT_TRUE(run.feed(connect_initial(o)));
  EXPECT_TRUE(run.pump());
  return run;
}

TEST(Acceptor, ProtocolSelectionTable) {
  using core::kProtocolHybrid, core::kProtocolHybridEx, core::kProtocolSsl;
  struct Case {
    std::uint32_t server, client;
    bool ok;
    std::uint32_t selected_or_code;
    AcceptorStateKind after_upgrade;
  } cases[] = {
      {kProtocolHybrid | kProtocolHybridEx, kProtocolSsl | kProtocolHybrid | kProtocolHybridEx, true, kProtocolHybridEx,
       AcceptorStateKind::Credssp},
      {kProtocolHybrid | kProtocolHybridEx, kProtocolSsl, false, 5, {}},
      {kProtocolSsl, kProtocolSsl, true, kProtocolSsl, AcceptorStateKind::BasicSettingsWaitInitial},
      {kProtocolSsl | kProtocolHybrid, 0, false, 1, {}},
      {0, 0, true, 0, AcceptorStateKind::BasicSettingsWaitInitial},
  };
  for (auto& c : cases) {
    Driver run(Acceptor(c.server, {1920, 1080}, server_caps(), std::nullopt, std::nullopt));
    ASSERT_TRUE(run.feed(connection_request(c.client)));
    bool ok = run.feed({});
    ASSERT_EQ(ok, c.ok);
    ASSERT_EQ(run.written.size(), 1u);
    auto cc = core::ConnectionConfirm::decode(run.written[0]);
    ASSERT_TRUE(cc);
    if (c.ok) {
      ASSERT_TRUE(cc->response);
      EXPECT_EQ(cc->response->selected_protocol, c.selected_or_code);
      EXPECT_EQ(cc->response->flags, core::kExtendedClientDataSupported);
      EXPECT_EQ(run.acc.reached_security_upgrade(), c.selected_or_code);
      run.acc.mark_security_upgrade_as_done();
      EXPECT_EQ(run.acc.state(), c.after_upgrade);
    } else {
      ASSERT_TRUE(cc->failure);
      EXPECT_EQ(cc->failure->failure_code, c.selected_or_code);
      EXPECT_NE(run.last.error().to_string().find("security protocol mismatch"), std::string::npos);
    }
  }
}

TEST(Acceptor, FullSequenceWithChannelsAndMessageChannel) {
  Acceptor acc(core::kProtocolSsl, {1920, 1080}, server_caps(), std::nullopt, DesktopSize{1920, 1200});
  acc.attach_static_channel(std::make_unique<Cliprdr>());
  acc.attach_static_channel(std::make_unique<Rdpsnd>());
  ClientOptions o;
  o.width = 2560;
  o.height = 1440;
  o.channels = {"cliprdr", "unknown", "rdpsnd"};
  o.message_channel = true;
  o.early = core::kRnsUdCsSupportMonitorLayoutPdu;
  auto run = connect_to_confirm(std::move(acc), o, core::kProtocolSsl);
  ASSERT_EQ(run.acc.state(), AcceptorStateKind::ChannelConnection);
  auto rsp = core::ServerConnectResponse::decode(run.written.back());
  ASSERT_TRUE(rsp) << rsp.error().to_string();
  EXPECT_EQ(rsp->gcc.blocks.network->channel_ids, (std::vector<std::uint16_t>{1004, 1005, 1006}));
  EXPECT_EQ(rsp->gcc.blocks.message_channel->mcs_channel_id, 1007);
  EXPECT_EQ(rsp->mcs.called_connect_id, 1u);
  EXPECT_FALSE(rsp->gcc.blocks.multitransport);

  ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::ErectDomainRequest{})));
  ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::AttachUserRequest{})));
  ASSERT_TRUE(run.pump());
  for (std::uint16_t id : {1002, 1003, 1004, 1005, 1006, 1007}) {
    ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::ChannelJoinRequest{1002, id}))) << id;
    ASSERT_TRUE(run.pump());
  }
  ASSERT_EQ(run.acc.state(), AcceptorStateKind::SecureSettingsExchange);
  size_t before = run.written.size();
  ASSERT_TRUE(run.feed(client_info("alice", "pw", "")));
  ASSERT_TRUE(run.pump());
  // Licence, Demand Active and Monitor Layout.
  ASSERT_EQ(run.written.size(), before + 3);
  auto lic = core::decode_mcs_frame(run.written[before]);
  auto lic_pdu = core::LicensingPdu::decode(std::get<core::SendDataIndication>(*lic).user_data);
  ASSERT_TRUE(lic_pdu);
  EXPECT_TRUE(lic_pdu->is_valid_client());
  auto demand = core::decode_mcs_frame(run.written[before + 1]);
  auto demand_msg = core::decode_share_control(std::get<core::SendDataIndication>(*demand).user_data);
  auto& da = std::get<core::DemandActivePdu>(demand_msg->pdu);
  auto& bitmap = std::get<core::BitmapCapability>(da.capabilities[1]);
  EXPECT_EQ(bitmap.desktop_width, 1920);  // 2560x1440 clamped to the 1920x1200 maximum
  EXPECT_EQ(bitmap.desktop_height, 1200);
  auto layout_frame = core::decode_mcs_frame(run.written[before + 2]);
  auto layout_msg = core::decode_share_control(std::get<core::SendDataIndication>(*layout_frame).user_data);
  auto* layout = core::share_data_as<core::MonitorLayoutPdu>(*layout_msg);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->monitors[0].right, 1919);  // inclusive bounds
  EXPECT_EQ(layout->monitors[0].bottom, 1199);

  ASSERT_TRUE(run.feed(kx_test::send_data(1004, Bytes{1, 2, 3})));  // other channel: skipped
  core::ConfirmActivePdu confirm;
  confirm.capabilities = {core::GeneralCapability{}, core::BitmapCapability{}};
  ASSERT_TRUE(run.feed(kx_test::share_control(confirm)));
  ASSERT_TRUE(run.feed(kx_test::share_data(core::SynchronizePdu{})));
  ASSERT_TRUE(run.feed(kx_test::share_data(core::ControlPdu{core::ControlAction::Cooperate, 0, 0})));
  ASSERT_TRUE(run.feed(kx_test::share_data(core::ControlPdu{core::ControlAction::RequestControl, 0, 0})));
  Bytes fastpath = {0x04, 0x06, 0x00, 0x10, 0x1e, 0x00};
  ASSERT_TRUE(run.feed(fastpath));
  ASSERT_TRUE(run.feed(kx_test::share_data(core::FontListPdu{})));
  ASSERT_TRUE(run.pump());
  ASSERT_TRUE(run.acc.is_terminal());
  EXPECT_EQ(state_name(run.acc.state()), "Connected");

  auto result = run.acc.get_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(run.acc.get_result());
  EXPECT_EQ(result->capabilities.size(), 2u);
  EXPECT_EQ(result->input_events, std::vector<Bytes>{fastpath});
  EXPECT_EQ(result->static_channels.channel_id_of<Rdpsnd>(), 1006);
  EXPECT_EQ(result->static_channels.channel_id_of<Cliprdr>(), 1004);
  EXPECT_EQ(result->message_channel_id, 1007);
  EXPECT_EQ(result->client_name, "testbox");
  EXPECT_EQ(result->client_keyboard_layout, 0x409u);
  ASSERT_TRUE(result->client_creds);
  EXPECT_EQ(result->client_creds->user, "alice");

  // A deactivation–reactivation round starts at the Demand Active with the new size.
  auto again = Acceptor::new_deactivation_reactivation(std::move(run.acc), std::move(result->static_channels),
                                                       DesktopSize{1280, 720});
  ASSERT_TRUE(again);
  Driver re(std::move(*again));
  ASSERT_EQ(re.acc.state(), AcceptorStateKind::CapabilitiesSendServer);
  ASSERT_TRUE(re.pump());
  ASSERT_EQ(re.written.size(), 2u);  // Demand Active and Monitor Layout, no licence
  ASSERT_TRUE(re.feed(fastpath));    // tolerated while waiting during reactivation
  ASSERT_EQ(re.acc.state(), AcceptorStateKind::CapabilitiesWaitConfirm);
}

TEST(Acceptor, SkipChannelJoinAndFastPathBeforeConfirmInFirstActivation) {
  Acceptor acc(0, {1024, 768}, server_caps(), std::nullopt, std::nullopt);
  ClientOptions o;
  o.early = core::kRnsUdCsSupportSkipChannelJoin;
  o.width = 150;  // no maximum: the server size is kept
  auto run = connect_to_confirm(std::move(acc), o, 0);
  auto rsp = core::ServerConnectResponse::decode(run.written.back());
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->gcc.blocks.core->early_capability_flags, core::kRnsUdScSkipChannelJoinSupported);
  ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::ErectDomainRequest{})));
  ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::AttachUserRequest{})));
  ASSERT_TRUE(run.pump());
  EXPECT_EQ(run.acc.state(), AcceptorStateKind::SecureSettingsExchange);
  ASSERT_TRUE(run.feed(client_info("any", "thing", "")));  // no expected credentials
  ASSERT_TRUE(run.pump());
  EXPECT_EQ(run.acc.desktop_size(), (DesktopSize{1024, 768}));
  Bytes fastpath = {0x04, 0x06, 0x00, 0x10, 0x1e, 0x00};
  EXPECT_FALSE(run.feed(fastpath));  // a first activation ends on it
}

TEST(Acceptor, ClientInfoCredentialCheck) {
  struct Case {
    std::string user, password, domain;
    bool ok;
  } cases[] = {
      {"alice", "secret", "", true},
      {"Alice", "secret", "", false},
      {"alice", "Secret", "", false},
      {"alice", "secret", "CORP", false},
  };
  for (auto& c : cases) {
    Acceptor acc(core::kProtocolSsl, {1024, 768}, server_caps(),
                 Credentials{"alice", security::Secret("secret"), std::nullopt}, std::nullopt);
    ClientOptions o;
    o.early = core::kRnsUdCsSupportSkipChannelJoin;
    auto run = connect_to_confirm(std::move(acc), o, core::kProtocolSsl);
    ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::ErectDomainRequest{})));
    ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::AttachUserRequest{})));
    ASSERT_TRUE(run.pump());
    size_t before = run.written.size();
    bool ok = run.feed(client_info(c.user, c.password, c.domain));
    EXPECT_EQ(ok, c.ok) << c.user << "/" << c.domain;
    if (!c.ok) {
      EXPECT_EQ(run.last.error().message(), "invalid credentials");
      ASSERT_EQ(run.written.size(), before + 1);  // the Set Error Info PDU
      auto frame = core::decode_mcs_frame(run.written.back());
      auto msg = core::decode_share_control(std::get<core::SendDataIndication>(*frame).user_data);
      EXPECT_EQ(core::share_data_as<core::SetErrorInfoPdu>(*msg)->error_info, core::kErrInfoServerDeniedConnection);
    }
  }
}

TEST(Acceptor, MultitransportOffer) {
  struct Case {
    std::uint16_t protocol;
    std::uint32_t client_flags;
    bool message_channel;
    std::uint32_t gcc_flags;
    std::optional<std::uint16_t> request_channel;
  } cases[] = {
      {2, core::kTransportTypeUdpFecR, false, 0x204, std::nullopt},
      {2, core::kTransportTypeUdpFecL, true, 0x204, 1004},
      {1, core::kTransportTypeUdpFecR, false, 0x201, 1003},
  };
  for (auto& c : cases) {
    Acceptor acc(0, {1024, 768}, server_caps(), std::nullopt, std::nullopt);
    acc.set_multitransport_offer(MultitransportOffer{7, {}, c.protocol});
    ClientOptions o;
    o.early = core::kRnsUdCsSupportSkipChannelJoin;
    o.multitransport = c.client_flags;
    o.message_channel = c.message_channel;
    auto run = connect_to_confirm(std::move(acc), o, 0);
    auto rsp = core::ServerConnectResponse::decode(run.written.back());
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->gcc.blocks.multitransport->flags, c.gcc_flags);
    ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::ErectDomainRequest{})));
    ASSERT_TRUE(run.feed(kx_test::mcs_frame(core::AttachUserRequest{})));
    ASSERT_TRUE(run.pump());
    ASSERT_TRUE(run.feed(client_info("a", "b", "")));
    size_t before = run.written.size();
    Bytes out;
    base::ByteWriter w(out);
    ASSERT_TRUE(run.acc.step({}, w));  // licensing
    core::FrameReader reader;
    reader.feed(out);
    std::vector<core::SendDataIndication> frames;
    std::vector<Bytes> keep;
    while (auto f = reader.next()) {
      if (!*f) break;
      keep.emplace_back((*f)->bytes.begin(), (*f)->bytes.end());
    }
    for (auto& k : keep) frames.push_back(std::get<core::SendDataIndication>(*core::decode_mcs_frame(k)));
    (void)before;
    if (c.request_channel) {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1].channel_id, *c.request_channel);
      auto req = core::InitiateMultitransportRequest::decode(frames[1].user_data);
      ASSERT_TRUE(req) << req.error().to_string();
      EXPECT_EQ(req->request_id, 7u);
    } else {
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

TEST(Acceptor, StaticChannelAttachRules) {
  Acceptor acc(0, {1024, 768}, server_caps(), std::nullopt, std::nullopt);
  acc.attach_static_channel(std::make_unique<Cliprdr>());
  struct Other : NamedChannel {
    Other() : NamedChannel("cliprdr") {}
  };
  acc.attach_static_channel(std::make_unique<Other>());  // name taken by another kind: dropped
  ClientOptions o;
  o.channels = {"cliprdr"};
  o.early = core::kRnsUdCsSupportSkipChannelJoin;
  auto run = connect_to_confirm(std::move(acc), o, 0);
  EXPECT_EQ(run.acc.state(), AcceptorStateKind::ChannelConnection);
}

TEST(Acceptor, ReactivationNeedsLicensing) {
  Acceptor acc(0, {1024, 768}, server_caps(), std::nullopt, std::nullopt);
  auto r = Acceptor::new_deactivation_reactivation(std::move(acc), {}, {800, 600});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid acceptor state");
}

}  // namespace
