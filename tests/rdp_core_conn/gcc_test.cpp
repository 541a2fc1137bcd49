#include "common/rdp/core/gcc.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

template <class T>
Bytes encode(const T& v) {
  base::ByteWriter w;
  auto st = v.encode(w);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return w.take();
}

TEST(ConnectInitial, GoldenExample) {
  Bytes frame = from_hex(golden::kConnectInitial);
  auto ci = ClientConnectInitial::decode(frame);
  ASSERT_TRUE(ci.ok()) << ci.error().to_string();
  EXPECT_EQ(ci->mcs.target_parameters, DomainParameters::target());
  EXPECT_EQ(ci->mcs.minimum_parameters, DomainParameters::minimum());
  EXPECT_EQ(ci->mcs.maximum_parameters.max_user_ids, 0xFC17u);
  const auto& b = ci->gcc.blocks;
  ASSERT_TRUE(b.core);
  EXPECT_EQ(b.core->version, kRdpVersion5Plus);
  EXPECT_EQ(b.core->desktop_width, 1280);
  EXPECT_EQ(b.core->desktop_height, 1024);
  EXPECT_EQ(b.core->color_depth, 0xCA01);
  EXPECT_EQ(b.core->sas_sequence, 0xAA03);
  EXPECT_EQ(b.core->keyboard_layout, 0x409u);
  EXPECT_EQ(b.core->client_build, 3790u);
  EXPECT_EQ(b.core->client_name, "ELTONS-DEV2");
  EXPECT_EQ(b.core->keyboard_type, 4u);
  EXPECT_EQ(b.core->keyboard_function_key, 12u);
  EXPECT_EQ(b.core->post_beta2_color_depth, 0xCA01);
  EXPECT_EQ(b.core->client_product_id, 1);
  EXPECT_EQ(b.core->high_color_depth, 0x18);
  EXPECT_EQ(b.core->supported_color_depths, 7);
  EXPECT_EQ(b.core->early_capability_flags, kRnsUdCsSupportErrinfoPdu);
  EXPECT_EQ(b.core->client_dig_product_id, "69712-783-0357974-42714");
  EXPECT_EQ(b.core->server_selected_protocol, 0u);
  EXPECT_FALSE(b.core->desktop_physical_width);
  ASSERT_TRUE(b.cluster);
  EXPECT_EQ(b.cluster->flags, 0x0Du);
  ASSERT_TRUE(b.security);
  EXPECT_EQ(b.security->encryption_methods, 0x1Bu);
  ASSERT_TRUE(b.network);
  ASSERT_EQ(b.network->channels.size(), 3u);
  EXPECT_EQ(b.network->channels[0], (ChannelDef{"rdpdr", 0x80800000}));
  EXPECT_EQ(b.network->channels[1], (ChannelDef{"cliprdr", 0xC0A00000}));
  EXPECT_EQ(b.network->channels[2], (ChannelDef{"rdpsnd", 0xC0000000}));
  EXPECT_EQ(b.order, (std::vector<std::uint16_t>{kCsCore, kCsCluster, kCsSecurity, kCsNet}));
  // Re-encoding keeps the block order and every byte.
  EXPECT_EQ(to_hex(encode(*ci)), to_hex(frame));
}

std::size_t per_len_size(std::uint8_t first) { return (first & 0x80) ? 2 : 1; }

ClientGccBlocks full_client_blocks() {
  ClientGccBlocks b;
  ClientCoreData core;
  core.version = kRdpVersion10;
  core.desktop_width = 1920;
  core.desktop_height = 1080;
  core.client_name = "headless-client";  // exactly 15 characters
  core.ime_file_name = "ime";
  core.post_beta2_color_depth = 0xCA01;
  core.client_product_id = 1;
  core.serial_number = 0;
  core.high_color_depth = 24;
  core.supported_color_depths = 0x0F;
  core.early_capability_flags = kRnsUdCsSupportSkipChannelJoin | kRnsUdCsSupportMonitorLayoutPdu;
  core.client_dig_product_id = "ünïcode";
  core.connection_type = 6;
  core.pad1octet = 0;
  core.server_selected_protocol = 2;
  core.desktop_physical_width = 520;
  core.desktop_physical_height = 290;
  core.desktop_orientation = 0;
  core.desktop_scale_factor = 100;
  core.device_scale_factor = 100;
  b.core = core;
  b.security = ClientSecurityData{0, 0};
  ClientNetworkData net;
  for (const char* n : {"rdpdr", "cliprdr", "rdpsnd", "drdynvc"})
    net.channels.push_back({n, kChannelOptionInitialized});
  b.network = net;
  b.cluster = ClientClusterData{kRedirectionSupported, 7};
  b.monitor =
      ClientMonitorData{0, {{0, 0, 1919, 1079, kTsMonitorPrimary}, {-1280, 0, -1, 1023, 0}}};
  b.monitor_extended =
      ClientMonitorExtendedData{0, {{520, 290, 0, 100, 100}, {300, 200, 90, 150, 140}}};
  b.message_channel = ClientMessageChannelData{0};
  b.multitransport = MultitransportChannelData{kTransportTypeUdpFecR | kTransportTypeUdpFecL};
  b.unknown.push_back(RawGccBlock{0xC00B, {1, 2, 3, 4, 5}});
  return b;
}

TEST(ClientBlocks, RoundTripEveryBlock) {
  ConferenceCreateRequest req{full_client_blocks()};
  Bytes wire = encode(req);
  auto back = ConferenceCreateRequest::decode(wire);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, req);
  // And through the whole MCS frame.
  ClientConnectInitial ci;
  ci.gcc = req;
  Bytes frame = encode(ci);
  auto ci_back = ClientConnectInitial::decode(frame);
  ASSERT_TRUE(ci_back.ok()) << ci_back.error().to_string();
  EXPECT_EQ(*ci_back, ci);
}

TEST(ClientBlocks, CoreDataWithOnlySomeOptionalFields) {
  ClientCoreData core;
  core.client_name = "a name longer than fifteen";
  ClientGccBlocks b;
  b.core = core;
  Bytes wire = encode(b);
  EXPECT_EQ(wire.size(), 4u + 128);  // no optional field
  auto back = ClientGccBlocks::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->core->client_name, "a name longer t");

  // A later optional field forces the earlier ones out as zero.
  b.core->early_capability_flags = 1;
  wire = encode(b);
  EXPECT_EQ(wire.size(), 4u + 128 + 14);
  back = ClientGccBlocks::decode(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->core->post_beta2_color_depth, 0);
  EXPECT_EQ(back->core->early_capability_flags, 1);
  EXPECT_FALSE(back->core->client_dig_product_id);
}

TEST(ClientBlocks, MalformedBlocksAreErrors) {
  auto block = [](std::uint16_t type, Bytes body) {
    base::ByteWriter w;
    w.u16le(type);
    w.u16le(static_cast<std::uint16_t>(body.size() + 4));
    w.bytes(body);
    return w.take();
  };
  auto net_with_count = [&](std::uint32_t count, std::size_t defs) {
    base::ByteWriter w;
    w.u32le(count);
    w.zeros(defs * 12);
    return block(kCsNet, w.take());
  };
  auto monitors = [&](std::uint32_t count) {
    base::ByteWriter w;
    w.u32le(0);
    w.u32le(count);
    w.zeros(count * 20);
    return block(kCsMonitor, w.take());
  };
  struct Case {
    Bytes data;
    const char* expect;
  };
  Bytes two_security = block(kCsSecurity, Bytes(8, 0));
  Bytes dup = two_security;
  dup.insert(dup.end(), two_security.begin(), two_security.end());
  const Case cases[] = {
      {from_hex("01c0"), "block length"},
      {from_hex("01c00300"), "below 4"},
      {from_hex("01c0ff00 0400"), "block body"},
      {block(kCsCore, Bytes(100, 0)), "CS_CORE"},
      {net_with_count(32, 32), "exceeds 31"},
      {net_with_count(3, 2), "channelDefArray"},
      {net_with_count(0xFFFFFFFF, 0), "exceeds 31"},
      {monitors(17), "exceeds 16"},
      {block(kCsMonitorEx, from_hex("00000000 18000000 00000000")), "monitorAttributeSize"},
      {block(kCsSecurity, Bytes(4, 0)), "extEncryptionMethods"},
      {dup, "appears twice"},
  };
  for (const auto& c : cases) {
    auto r = ClientGccBlocks::decode(c.data);
    ASSERT_FALSE(r.ok()) << to_hex(c.data);
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << r.error().to_string();
  }
  // Limits hold on the way out too.
  ClientGccBlocks b;
  b.network = ClientNetworkData{};
  b.network->channels.resize(32);
  base::ByteWriter w;
  EXPECT_FALSE(b.encode(w).ok());
}

ServerGccBlocks server_blocks() {
  ServerGccBlocks b;
  b.core = ServerCoreData{kRdpVersion5Plus, 0x0B, kRnsUdScSkipChannelJoinSupported};
  b.security = ServerSecurityData{};
  b.network = ServerNetworkData{1003, {1004, 1005, 1006}};
  b.message_channel = ServerMessageChannelData{1007};
  b.multitransport = MultitransportChannelData{kSoftSyncTcpToUdp | kTransportTypeUdpFecL};
  return b;
}

TEST(ServerBlocks, BytesOfEachBlock) {
  Bytes wire = encode(server_blocks());
  EXPECT_EQ(to_hex(wire),
            "010c1000"
            "04000800"
            "0b000000"
            "08000000"  // SC_CORE
            "030c1000"
            "eb03"
            "0300"
            "ec03ed03ee03"
            "0000"  // SC_NET with its pad
            "020c0c00"
            "00000000"
            "00000000"  // SC_SECURITY without encryption
            "040c0600"
            "ef03"  // SC_MCS_MSGCHANNEL
            "080c0800"
            "04020000");  // SC_MULTITRANSPORT
}

TEST(ServerBlocks, RoundTripsWithCertificateAndUnknownBlocks) {
  ServerGccBlocks b = server_blocks();
  b.core->early_capability_flags.reset();
  b.security = ServerSecurityData{2, 2, Bytes(32, 0x11), Bytes(100, 0x22)};
  b.network->channel_ids = {1004, 1005};
  b.unknown.push_back(RawGccBlock{0x0C09, {9, 9}});
  Bytes wire = encode(b);
  auto back = ServerGccBlocks::decode(wire);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(to_hex(encode(*back)), to_hex(wire));

  ServerCoreData version_only{kRdpVersion4, std::nullopt, std::nullopt};
  ServerGccBlocks v;
  v.core = version_only;
  auto vb = ServerGccBlocks::decode(encode(v));
  ASSERT_TRUE(vb.ok());
  EXPECT_EQ(*vb, v);
}

TEST(ServerBlocks, MalformedBlocksAreErrors) {
  const char* cases[] = {
      "030c0800 eb032000",                             // 32 channel ids
      "030c0a00 eb030300 ec03",                        // three ids announced, one present
      "020c1400 01000000 02000000 20000000 00000000",  // random length past the end
      "010c0600 0000",                                 // core version cut short
  };
  for (const char* hex : cases) {
    Bytes data = from_hex(hex);
    EXPECT_FALSE(ServerGccBlocks::decode(data).ok()) << hex;
  }
}

TEST(ConnectResponse, FrameRoundTripAndNodeId) {
  ServerConnectResponse resp;
  resp.mcs.called_connect_id = 1;
  resp.gcc.node_id = 1002;
  resp.gcc.blocks = server_blocks();
  Bytes frame = encode(resp);
  auto back = ServerConnectResponse::decode(frame);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, resp);
  // The GCC part starts with the T.124 key, the response choice and node id 1002 - 1001.
  auto mcs = McsConnectResponse::decode(base::ByteView(frame).subspan(7));
  ASSERT_TRUE(mcs.ok());
  EXPECT_EQ(to_hex(base::ByteView(mcs->user_data).first(13)),
            "000500147c0001"
            "48"
            "14"
            "0001"
            "0101");
  // A fixed (wrong) connectPDU length, as some servers send, does not stop the decoder.
  Bytes gcc = mcs->user_data;
  gcc[7] = 0x05;
  auto lenient = ConferenceCreateResponse::decode(gcc);
  ASSERT_TRUE(lenient.ok()) << lenient.error().to_string();
  EXPECT_EQ(lenient->blocks, resp.gcc.blocks);
}

TEST(ConnectResponse, RefusalWithResultOnly) {
  // 7f66 03 0a010e: rt-unspecified-failure and nothing else.
  Bytes frame = from_hex("0300000d02f0807f66030a010e");
  auto mcs = McsConnectResponse::decode(base::ByteView(frame).subspan(7));
  ASSERT_TRUE(mcs.ok()) << mcs.error().to_string();
  EXPECT_EQ(mcs->result, static_cast<std::uint8_t>(McsResult::UnspecifiedFailure));
  auto r = ServerConnectResponse::decode(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("rt-unspecified-failure"), std::string::npos)
      << r.error().to_string();
}

TEST(ConferenceCreate, TruncationsAndWrongChoicesFail) {
  Bytes req = encode(ConferenceCreateRequest{full_client_blocks()});
  for (std::size_t n = 0; n + 1 < req.size(); n += 7)
    EXPECT_FALSE(ConferenceCreateRequest::decode(base::ByteView(req).first(n)).ok()) << n;
  EXPECT_FALSE(ConferenceCreateResponse::decode(req).ok());
  Bytes other_key = req;
  other_key[6] = 2;  // another object identifier
  EXPECT_FALSE(ConferenceCreateRequest::decode(other_key).ok());
  Bytes two_sets = req;
  // count of UserData set members sits after choice, options, name (2 bytes) and flags
  std::size_t count_at = 7 + per_len_size(req[7]) + 5;
  two_sets[count_at] = 2;
  auto r = ConferenceCreateRequest::decode(two_sets);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("userData count"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace rdp::core
