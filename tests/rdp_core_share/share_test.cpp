#include "common/rdp/core/share.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/mcs.hpp"

namespace {

using namespace rdp::core;
using base::Bytes;

Bytes encode(const ShareControlMessage& m) {
  auto b = encode_share_control(m);
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : Bytes{};
}

ShareControlMessage decode(const Bytes& b) {
  auto m = decode_share_control(b);
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : ShareControlMessage{};
}

// The nine sets the server announces, in its order.
std::vector<CapabilitySet> server_capabilities() {
  GeneralCapability g;
  g.extra_flags = kExtraFastPathOutputSupported;
  BitmapCapability b;
  b.desktop_width = 1920;
  b.desktop_height = 1080;
  b.desktop_resize_flag = 1;
  OrderCapability o;
  o.desktop_save_size = 2048;
  o.text_ansi_code_page = 0xE0;
  InputCapability in;
  in.input_flags = 0x00BD;
  in.keyboard_function_key = 128;
  BitmapCodecsCapability codecs;
  codecs.codecs = {nscodec_codec(0, {0, 0, 3}), remotefx_codec(0, {std::nullopt, {0, 0, 0, 0}}),
                   remotefx_codec(0, {std::nullopt, {0, 0, 0, 0}}, true),
                   raw_codec(kCodecGuidQoi, 0), raw_codec(kCodecGuidQoiz, 0)};
  return {g,
          b,
          o,
          SurfaceCommandsCapability{0xFFFFFFFF},
          PointerCapability{1, 2048, std::uint16_t{2048}},
          in,
          VirtualChannelCapability{0, std::nullopt},
          MultifragmentUpdateCapability{8388608},
          codecs};
}

// Golden bytes: the decrypted Synchronize PDU of the server from the protocol's annotated
// examples (pad1 carries 0x14 and uncompressedLength repeats totalLength there).
TEST(Share, ServerSynchronizeGolden) {
  Bytes wire = base::from_hex("16001700ea03ea030100140016001f00000001006344");
  auto m = decode(wire);
  EXPECT_EQ(m.pdu_source, 1002);
  EXPECT_EQ(m.share_id, 0x000103eau);
  const auto* d = std::get_if<ShareDataMessage>(&m.pdu);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->stream_id, StreamPriority::Undefined);
  ASSERT_NE(share_data_as<SynchronizePdu>(m), nullptr);
  EXPECT_EQ(*share_data_as<SynchronizePdu>(m), (SynchronizePdu{1, 0x4463}));
  Bytes ours = encode(m);
  ASSERT_EQ(ours.size(), wire.size());
  // We write pad1 as 0 and uncompressedLength as the bytes after it.
  Bytes expected = wire;
  expected[10] = 0;
  expected[12] = 0x08;
  EXPECT_EQ(base::to_hex(ours), base::to_hex(expected));
}

// Golden bytes: the decrypted Shutdown Request PDU of the client from the annotated examples.
TEST(Share, ClientShutdownRequestGolden) {
  Bytes wire = base::from_hex("12001700ef03ea03020000010400240000 00");
  auto m = decode(wire);
  EXPECT_EQ(m.pdu_source, 1007);
  EXPECT_EQ(m.share_id, 0x000203eau);
  EXPECT_NE(share_data_as<ShutdownRequestPdu>(m), nullptr);
  EXPECT_EQ(encode(make_share_data(1007, 0x000203ea, ShutdownRequestPdu{}, StreamPriority::Low)),
            wire);
}

TEST(Share, EveryShareDataPduRoundTrips) {
  LogonInfoExtended ext;
  ext.auto_reconnect =
      ServerAutoReconnect{77, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  LogonInfoExtended ext_both = ext;
  ext_both.logon_errors = LogonErrorsInfo{0xFFFFFFFE, 3};
  InputPdu input;
  input.events = {SyncEvent{1, 2},
                  KeyboardEvent{2, kKbdFlagsRelease | kKbdFlagsExtended, 0x1E},
                  UnicodeKeyboardEvent{3, 0, 0x20AC},
                  MouseEvent{4, kPtrFlagsButton1 | kPtrFlagsDown, 100, 200},
                  ExtendedMouseEvent{5, kPtrXFlagsButton1 | kPtrXFlagsDown, 1, 2},
                  RelativeMouseEvent{6, 0, -5, 7},
                  UnusedEvent{7, 0x0002, {}}};
  std::vector<ShareDataPdu> pdus = {
      SynchronizePdu{1, 1002},
      ControlPdu{ControlAction::Cooperate, 0, 0},
      ControlPdu{ControlAction::RequestControl, 0, 0},
      ControlPdu{ControlAction::GrantedControl, 1002, 1002},
      FontListPdu{},
      FontMapPdu{},
      SetErrorInfoPdu{kErrInfoDisconnectedByOtherConnection},
      SaveSessionInfoPdu{LogonInfo{"DOMAIN", "user", 3}, false},
      SaveSessionInfoPdu{LogonInfo{"a-long-domain", "ünïcode user", 9}, true},
      SaveSessionInfoPdu{LogonPlainNotify{}, false},
      SaveSessionInfoPdu{ext, false},
      SaveSessionInfoPdu{ext_both, false},
      MonitorLayoutPdu{{MonitorDef::from_size(0, 0, 1920, 1080, true),
                        MonitorDef::from_size(-1280, 0, 1280, 1024, false)}},
      SuppressOutputPdu{},
      SuppressOutputPdu{Rectangle16{0, 0, 1919, 1079}},
      RefreshRectPdu{{Rectangle16{0, 0, 99, 99}, Rectangle16{100, 100, 199, 299}}},
      ShutdownRequestPdu{},
      ShutdownDeniedPdu{},
      input,
      FrameAcknowledgePdu{42},
      UnknownShareDataPdu{0x36, {1, 0, 0, 0}},
  };
  for (const auto& pdu : pdus) {
    SCOPED_TRACE(share_data_pdu_name(pdu));
    auto m = make_share_data(1003, 0x103EA, pdu, StreamPriority::Medium);
    Bytes b = encode(m);
    EXPECT_EQ(b[0] | (b[1] << 8), static_cast<int>(b.size()));
    EXPECT_EQ(b[14], share_data_pdu_type(pdu));
    EXPECT_EQ(decode(b), m);
    // Every shorter prefix is refused, never over-read.
    for (size_t cut = 0; cut < b.size(); ++cut)
      EXPECT_FALSE(decode_share_control(base::ByteView(b).first(cut))) << cut;
  }
}

TEST(Share, SaveSessionInfoAutoReconnectLayout) {
  SaveSessionInfoPdu p;
  LogonInfoExtended e;
  e.auto_reconnect = ServerAutoReconnect{0x1234, {}};
  e.auto_reconnect->random_bits.fill(0xAB);
  p.info = e;
  base::ByteWriter w;
  ASSERT_TRUE(encode_share_data_body(p, w));
  const Bytes& b = w.buffer();
  ASSERT_EQ(b.size(), 4u + 2 + 4 + 4 + 28 + 570);
  // infoType 3, Length 38, FieldsPresent 1, cbFieldData 28, cbLen 0x1C, Version 1, LogonId.
  EXPECT_EQ(base::to_hex(base::ByteView(b).first(26)),
            "030000002600010000001c0000001c0000000100000034120000");
  EXPECT_EQ(b[26], 0xAB);
  EXPECT_EQ(b[41], 0xAB);
  EXPECT_EQ(b[42], 0x00);
}

TEST(Share, MonitorBoundsAreInclusive) {
  auto m = MonitorDef::from_size(0, 0, 1920, 1080, true);
  EXPECT_EQ(m.right, 1919);
  EXPECT_EQ(m.bottom, 1079);
  EXPECT_EQ(m.flags, kMonitorPrimary);
  auto side = MonitorDef::from_size(1920, 0, 1280, 1024, false);
  EXPECT_EQ(side.left, 1920);
  EXPECT_EQ(side.right, 3199);
  EXPECT_EQ(side.flags, 0u);
}

TEST(Share, DemandConfirmDeactivateRoundTrip) {
  ShareControlMessage demand{1002, 0x103EA,
                             DemandActivePdu{kSourceDescriptorRdp, server_capabilities(), 0}};
  Bytes b = encode(demand);
  auto back = decode(b);
  EXPECT_EQ(back, demand);
  // shareControlHeader, shareId, lengthSourceDescriptor 4, lengthCombinedCapabilities, "RDP\0", 9
  // sets.
  EXPECT_EQ(b[2], 0x11);  // PDUTYPE_DEMANDACTIVEPDU | TS_PROTOCOL_VERSION
  EXPECT_EQ(b[10] | (b[11] << 8), 4);
  const size_t combined = b[12] | (b[13] << 8);
  EXPECT_EQ(combined, b.size() - 6 - 4 - 2 - 2 - 4 - 4);  // up to the trailing sessionId
  EXPECT_EQ(b[18] | (b[19] << 8), 9);

  ConfirmActivePdu confirm_pdu;
  confirm_pdu.capabilities = server_capabilities();
  confirm_pdu.capabilities.push_back(UnknownCapability{0x17, {0, 0, 0, 0}});
  ShareControlMessage confirm{1007, 0x103EA, confirm_pdu};
  EXPECT_EQ(decode(encode(confirm)), confirm);

  ShareControlMessage deactivate{1002, 0x103EA, DeactivateAllPdu{}};
  Bytes d = encode(deactivate);
  EXPECT_EQ(base::to_hex(d), "0d001600ea03ea030100010000");
  EXPECT_EQ(decode(d), deactivate);
  // Some servers leave the source descriptor out entirely.
  auto bare = decode(base::from_hex("0a001600ea03ea030100"));
  ASSERT_TRUE(std::holds_alternative<DeactivateAllPdu>(bare.pdu));
  EXPECT_TRUE(std::get<DeactivateAllPdu>(bare.pdu).source_descriptor.empty());
  EXPECT_NE(describe(demand).find("Bitmap Codecs"), std::string::npos);
}

TEST(Share, DemandActiveWithoutSessionIdDecodes) {
  ShareControlMessage demand{1002, 1,
                             DemandActivePdu{kSourceDescriptorRdp, {ShareCapability{1}}, 0}};
  Bytes b = encode(demand);
  b.resize(b.size() - 4);
  b[0] = static_cast<std::uint8_t>(b.size());
  EXPECT_EQ(decode(b), demand);
}

TEST(Share, MalformedInputIsANamedError) {
  struct Case {
    const char* name;
    const char* hex;
    const char* expect;
  } cases[] = {
      {"short header", "1600", "totalLength: 22 exceeds"},
      {"totalLength past input", "2000 1700 ea03 ea030100", "totalLength: 32 exceeds"},
      {"totalLength below header", "0400 1700 ea03", "totalLength: 4 is shorter"},
      {"compressed data", "1600 1700 ea03 ea030100 00 01 0800 1f 20 0000 0100 0000",
       "compressedType"},
      {"control body short", "1600 1700 ea03 ea030100 00 01 0800 14 00 0000 0400 0000",
       "Control PDU: controlId"},
      {"unknown control action", "1a00 1700 ea03 ea030100 00 01 0800 14 00 0000 0900 0000 00000000",
       "action: unknown action 9"},
      {"input count beyond data",
       "1a00 1700 ea03 ea030100 00 01 0800 1c 00 0000 ffff 0000 00000000",
       "numEvents: 65535 events do not fit"},
      {"monitor count beyond data",
       "1a00 1700 ea03 ea030100 00 01 0800 37 00 0000 ffffffff 00000000", "monitorCount"},
      {"demand active caps past end", "1400 1100 ea03 ea030100 0400 ff00 52445000 0100",
       "capabilitySets"},
      {"bad capability inside demand active",
       "1e00 1100 ea03 ea030100 0400 0c00 52445000 0100 0000 0100 0800 0100 0300",
       "General capability set"},
      {"save session info bad type", "1600 1700 ea03 ea030100 00 01 0800 26 00 0000 09000000",
       "infoType"},
      {"arc cookie bad cbLen",
       "2800 1700 ea03 ea030100 00 01 0800 26 00 0000 03000000 2600 01000000 08000000 "
       "1000000001000000",
       "cbLen"},
      {"suppress output bad flag", "1600 1700 ea03 ea030100 00 01 0800 23 00 0000 07000000",
       "allowDisplayUpdates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_share_control(base::from_hex(c.hex));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().to_string().find(c.expect), std::string::npos) << m.error().to_string();
  }
}

TEST(Share, UnknownTypesAndFlowPdus) {
  // Server Redirection (type 0xA) is kept raw and re-encoded unchanged.
  Bytes redirect = base::from_hex("0c001a00ea03 000001020304");
  auto m = decode(redirect);
  ASSERT_TRUE(std::holds_alternative<UnknownShareControlPdu>(m.pdu));
  EXPECT_EQ(encode(m), redirect);
  // A flow-control PDU (flowMarker 0x8000) decodes without error.
  Bytes flow_wire = base::from_hex("0080 4200 01 02 ea03");
  auto flow = decode(flow_wire);
  ASSERT_TRUE(std::holds_alternative<FlowPdu>(flow.pdu));
  EXPECT_EQ(std::get<FlowPdu>(flow.pdu), (FlowPdu{0x42, 1, 2}));
  EXPECT_EQ(flow.pdu_source, 1002);
  EXPECT_EQ(encode(flow), flow_wire);
  EXPECT_FALSE(decode_share_control(base::from_hex("0080 4200 01")));
}

TEST(Share, OversizedPduIsRefusedWithoutOutput) {
  auto m = make_share_data(1003, 1, UnknownShareDataPdu{0x36, Bytes(70000, 1)});
  base::ByteWriter w;
  w.u8(0x42);
  auto st = encode_share_control(m, w);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().to_string().find("exceeds 65535"), std::string::npos);
  EXPECT_EQ(w.size(), 1u);  // nothing of the failed PDU is left behind
}

TEST(Share, WheelRotationTable) {
  struct Case {
    std::uint16_t flags;
    std::int16_t rotation;
  } cases[] = {{0x0388, -120}, {0x0278, 120}, {0x03FF, -1},
               {0x02FF, 255},  {0x0200, 0},   {0x0300, -256}};
  for (const auto& c : cases) {
    EXPECT_EQ(wheel_rotation(c.flags), c.rotation) << c.flags;
    EXPECT_EQ(wheel_flags(c.rotation), c.flags) << c.rotation;
  }
  EXPECT_EQ(wheel_flags(256), 0x0200);  // only the low 8 bits travel beside the sign
  EXPECT_EQ(wheel_flags(-120, true), 0x0588);
}

}  // namespace

namespace {

TEST(Share, WholeFrameInSendDataIndication) {
  auto m = make_share_data(1002, 0x103EA, SetErrorInfoPdu{kErrInfoDisconnectedByOtherConnection});
  auto frame = encode_share_control_frame(m, 1002, 1003, true);
  ASSERT_TRUE(frame) << frame.error().to_string();
  // TPKT + X.224 (7) + Send Data Indication with a one-byte length (7) + 22-byte PDU.
  EXPECT_EQ(frame->size(), 14u + 22);
  EXPECT_EQ((*frame)[7], 0x68);   // SendDataIndication choice
  EXPECT_EQ((*frame)[12], 0x70);  // high priority, begin | end
  auto mcs = decode_mcs_frame(*frame);
  ASSERT_TRUE(mcs) << mcs.error().to_string();
  const auto* sdi = std::get_if<SendDataIndication>(&*mcs);
  ASSERT_NE(sdi, nullptr);
  EXPECT_EQ(sdi->initiator, 1002);
  EXPECT_EQ(sdi->channel_id, 1003);
  auto back = decode_share_control(sdi->user_data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The client direction: Send Data Request.
  auto req = encode_share_control_frame(m, 1007, 1003, false);
  ASSERT_TRUE(req);
  auto mcs_req = decode_mcs_frame(*req);
  ASSERT_TRUE(mcs_req);
  EXPECT_TRUE(std::holds_alternative<SendDataRequest>(*mcs_req));
}

TEST(Share, OversizedFramesAreRefused) {
  // A body that keeps the PDU under 65,536 bytes but pushes the frame past it.
  auto m = make_share_data(1002, 1, UnknownShareDataPdu{0x36, Bytes(65535 - 18 - 10, 0)});
  base::ByteWriter w;
  w.u8(1);
  EXPECT_FALSE(encode_share_control_frame(m, 1002, 1003, true, w));
  EXPECT_EQ(w.size(), 1u);
}

}  // namespace

namespace {

// Capability exchange PDUs captured from the Debian test peers (freerdp-shadow-cli serving a
// 1024x768 display, xfreerdp asking for 1280x800): they decode, and re-encode byte for byte.
const char* kPeerDemandActive =
    "7f011100ec03ec03010004006901524450000e00000001001800000000000002000000001504000000000000010102"
    "00"
    "1c00200001000100010000040003000001000100000e01000000030058000000000000000000000000000000000000"
    "00"
    "000001001400000001000000aa00010101000000000001000100000000000000010000000100000000000000000000"
    "00"
    "06000000000000840300000000000000000008000a000100140014000d005800290000000904000004000000000000"
    "00"
    "0c00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "000000000000000000000000000000000000000014000c00000000004006000009000800ea0300000e000800010000"
    "00"
    "1a000800004030001b00060003001900060000001c000c0052000000000000001d00330002122f777672bd6344afb3"
    "b7"
    "3c9c6f788600040000000000b91b8dca0f004f15589fae2d1a87e2d6000400000000001e000800000000000000000"
    "0";
const char* kPeerConfirmActive =
    "c0011300ef03ea030100ea030800a80146524545524450001100000001001800040007000002000000000504000000"
    "00"
    "0000000002001c00200001000100010000052003000001000100000001000000030058000000000000000000000000"
    "00"
    "0000000000000000010014000000010000002a00000000000000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000084030000000000e9fd00001300280002000005580200005802000000080000001000"
    "00"
    "0008000000000000000000000000000008000a000100140014000d0058003d0000000904000004000000000000000c"
    "00"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000000000000000f0008000200000010003400fe000400fe000400fe000800fe000800fe"
    "00"
    "1000fe002000fe004000fe008000fe00000140000001000100010000000014000c0000000000400600000c00080001"
    "00"
    "000009000800000000000e0008000100000005000c0000000000020002000a0008000600000007000c000000000000"
    "00"
    "00001b00060001001a00080000008000";

TEST(Share, PeerDemandActiveDecodesAndReencodesExactly) {
  Bytes wire = base::from_hex(kPeerDemandActive);
  auto m = decode(wire);
  EXPECT_EQ(m.pdu_source, 1004);
  EXPECT_EQ(m.share_id, 0x103ECu);
  const auto* da = std::get_if<DemandActivePdu>(&m.pdu);
  ASSERT_NE(da, nullptr);
  EXPECT_EQ(da->source_descriptor, kSourceDescriptorRdp);
  ASSERT_EQ(da->capabilities.size(), 14u);
  const auto* bmp = find_capability<BitmapCapability>(da->capabilities);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->desktop_width, 1024);
  EXPECT_EQ(bmp->desktop_height, 768);
  const auto* codecs = find_capability<BitmapCodecsCapability>(da->capabilities);
  ASSERT_NE(codecs, nullptr);
  ASSERT_EQ(codecs->codecs.size(), 2u);
  EXPECT_EQ(codecs->codecs[0].kind(), CodecKind::RemoteFx);
  EXPECT_FALSE(
      std::get<RemoteFxProperties>(codecs->codecs[0].properties).client);  // the server's container
  EXPECT_EQ(codecs->codecs[1].kind(), CodecKind::NsCodec);
  EXPECT_NE(find_capability<SurfaceCommandsCapability>(da->capabilities), nullptr);
  EXPECT_NE(find_capability<FrameAcknowledgeCapability>(da->capabilities), nullptr);
  EXPECT_EQ(encode(m), wire);
}

TEST(Share, PeerConfirmActiveDecodesAndReencodesExactly) {
  Bytes wire = base::from_hex(kPeerConfirmActive);
  auto m = decode(wire);
  EXPECT_EQ(m.pdu_source, 1007);
  const auto* ca = std::get_if<ConfirmActivePdu>(&m.pdu);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->originator_id, 0x03EA);
  ASSERT_EQ(ca->capabilities.size(), 17u);
  const auto* general = find_capability<GeneralCapability>(ca->capabilities);
  ASSERT_NE(general, nullptr);
  EXPECT_TRUE(general->extra_flags & kExtraFastPathOutputSupported);
  const auto* bmp = find_capability<BitmapCapability>(ca->capabilities);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->desktop_width, 1280);
  EXPECT_EQ(bmp->desktop_height, 800);
  EXPECT_NE(find_capability<BitmapCacheRev2Capability>(ca->capabilities), nullptr);
  EXPECT_NE(find_capability<GlyphCacheCapability>(ca->capabilities), nullptr);
  EXPECT_EQ(encode(m), wire);
  for (size_t cut = 0; cut < wire.size(); cut += 7)
    EXPECT_FALSE(decode_share_control(base::ByteView(wire).first(cut))) << cut;
}

}  // namespace

namespace {

TEST(Share, DescriptionsShowFieldsButNoSecretsOrKeys) {
  auto control = make_share_data(1003, 1, ControlPdu{ControlAction::GrantedControl, 1007, 1002});
  EXPECT_EQ(describe(control),
            "Data { share_id: 0x1, pdu_source: 1003, pdu: Control PDU { action: GrantedControl, "
            "grant_id: 1007, "
            "control_id: 1002 } }");
  InputPdu input;
  input.events = {KeyboardEvent{0, 0, 0x1E}, KeyboardEvent{0, kKbdFlagsRelease, 0x1E}};
  EXPECT_EQ(describe(ShareDataPdu{input}), "Input PDU { 2 events }");
  LogonInfoExtended ext;
  ext.auto_reconnect = ServerAutoReconnect{1, {}};
  ext.auto_reconnect->random_bits.fill(0xAB);
  EXPECT_EQ(describe(ShareDataPdu{SaveSessionInfoPdu{ext, false}}),
            "Save Session Info PDU { extended }");
  EXPECT_EQ(describe(ShareDataPdu{SaveSessionInfoPdu{LogonInfo{"CORP", "alice", 1}, false}}),
            "Save Session Info PDU { logon }");
}

}  // namespace
