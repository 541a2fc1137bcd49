#include "common/rdp/rdpdr/pdu.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/fscc.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace {

using namespace rdp::rdpdr;
using base::Bytes;
using base::from_hex;
using base::to_hex;

template <class T>
T value(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

// The bytes after the shared header, checked to carry `id`.
base::ByteReader after_header(const Bytes& b, PacketId id) {
  base::ByteReader r(b);
  auto h = decode_shared_header(r);
  EXPECT_TRUE(h.ok());
  if (h) {
    EXPECT_EQ(h->packet_id, id);
  }
  return r;
}

TEST(RdpdrCore, ServerAnnounceGoldenBytes) {
  Bytes b = value(encode_core_pdu(VersionAndIdPdu{1, 5, 1, VersionKind::ServerAnnounceRequest}));
  EXPECT_EQ(b, from_hex("72 44 6E 49 01 00 05 00 01 00 00 00"));
  auto r = after_header(b, PacketId::CoreServerAnnounce);
  auto v = value(VersionAndIdPdu::decode(r, PacketId::CoreServerAnnounce, false));
  EXPECT_EQ(v.client_id, 1u);
  EXPECT_EQ(v.version_minor, 5);
}

TEST(RdpdrCore, ServerCapabilityRequestIsSixtyBytesWithTheDriveSetLast) {
  CoreCapability caps = CoreCapability::server_default();
  caps.capabilities.push_back(CapabilityMessage{CAP_DRIVE_TYPE, 2, {}});
  Bytes b = value(encode_core_pdu(caps));
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b, from_hex("7244 5053 0200 0000"
                        "0100 2c00 02000000"           // general set header
                        "00000000 00000000 0100 0c00"  // os type, version, protocol 1.12
                        "ff3f0000 00000000 07000000"   // ioCode1, ioCode2, extendedPDU
                        "00000000 00000000 00000000"   // extra flags, special devices
                        "0400 0800 02000000"));        // drive set
  auto r = after_header(b, PacketId::CoreServerCapability);
  auto back = value(CoreCapability::decode(r, PacketId::CoreServerCapability));
  EXPECT_EQ(back.capabilities, caps.capabilities);
}

TEST(RdpdrCore, SharedHeaderChecks) {
  struct Case {
    const char* hex;
    bool ok;
    const char* field;
  } cases[] = {
      {"52506e49", true, ""},
      {"72446e49", true, ""},
      {"34126e49", false, "Component"},
      {"72443412", false, "PacketId"},
      {"7244", false, "not enough bytes"},
  };
  for (auto& c : cases) {
    Bytes b = from_hex(c.hex);
    base::ByteReader r(b);
    auto h = decode_shared_header(r);
    EXPECT_EQ(h.ok(), c.ok) << c.hex;
    if (!h) {
      EXPECT_NE(h.error().to_string().find(c.field), std::string::npos) << h.error().to_string();
    }
  }
  EXPECT_FALSE(packet_id_from_u16(0x1234).ok());
  EXPECT_TRUE(packet_id_from_u16(0x5543).ok());
}

TEST(RdpdrCore, DeviceListAnnounce) {
  // "C:" followed by six NULs, then eight letters without a NUL, then a bad type.
  Bytes good = from_hex(
      "72444144 02000000"
      "08000000 01000000 433a000000000000 00000000"
      "08000000 02000000 4142434445464748 02000000 6869");
  auto r = after_header(good, PacketId::CoreDeviceListAnnounce);
  auto list = value(ClientDeviceListAnnounce::decode(r));
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_EQ(list.devices[0].preferred_dos_name, "C:");
  EXPECT_EQ(list.devices[1].preferred_dos_name, "ABCDEFGH");
  EXPECT_EQ(list.devices[1].device_data, from_hex("6869"));

  Bytes bad = from_hex(
      "72444144 02000000"
      "08000000 01000000 433a000000000000 00000000"
      "10000000 02000000 4142434445464748 00000000");
  auto r2 = after_header(bad, PacketId::CoreDeviceListAnnounce);
  auto e = ClientDeviceListAnnounce::decode(r2);
  ASSERT_FALSE(e);
  EXPECT_TRUE(rdp::is_kind(e.error(), rdp::PduErrorKind::InvalidField));
  EXPECT_NE(e.error().to_string().find("DeviceType"), std::string::npos);

  Bytes short_data = from_hex("72444144 01000000 08000000 01000000 433a000000000000 05000000 6869");
  auto r3 = after_header(short_data, PacketId::CoreDeviceListAnnounce);
  auto e3 = ClientDeviceListAnnounce::decode(r3);
  ASSERT_FALSE(e3);
  EXPECT_NE(e3.error().to_string().find("DEVICE_ANNOUNCE"), std::string::npos);
}

TEST(RdpdrCore, DriveAnnounceRoundTripsWithItsFullName) {
  ClientDeviceListAnnounce list{
      {DeviceAnnounceHeader::drive(1, "共享"), DeviceAnnounceHeader::drive(2, "home:x")}};
  Bytes b = value(encode_core_pdu(list));
  auto r = after_header(b, PacketId::CoreDeviceListAnnounce);
  auto back = value(ClientDeviceListAnnounce::decode(r));
  EXPECT_EQ(back.devices, list.devices);
  EXPECT_EQ(back.devices[0].preferred_dos_name, "DRIVE");
  EXPECT_EQ(back.devices[0].device_data, from_hex("7151 ab4e 0000"));
  EXPECT_EQ(back.devices[1].preferred_dos_name, "home:");
}

TEST(RdpdrCore, PreferredDosNames) {
  struct Case {
    const char* name;
    const char* dos;
  } cases[] = {
      {"share", "share"}, {"longername", "longern"}, {"C:", "C:"}, {"a b-c.d_e", "a b-c.d"},
      {"共享", "DRIVE"},  {"ab共享", "ab"},          {":x", ":"},  {"x/y", "x"}};
  for (auto& c : cases) EXPECT_EQ(preferred_dos_name(c.name), c.dos) << c.name;
}

TEST(RdpdrCore, GeneralSetVersionOneEndingTheMessageDecodes) {
  Bytes b = from_hex(
      "72445043 0100 0000 0100 2800 01000000"
      "00000000 00000000 0100 0c00 ffff0000 00000000 05000000 00000000 00000000");
  auto r = after_header(b, PacketId::CoreClientCapability);
  auto caps = value(CoreCapability::decode(r, PacketId::CoreClientCapability));
  ASSERT_EQ(caps.capabilities.size(), 1u);
  EXPECT_EQ(caps.capabilities[0].general.io_code_1, 0xFFFFu);
  EXPECT_EQ(caps.capabilities[0].general.extended_pdu, 5u);
  // Version 2 with only 32 body bytes is short.
  Bytes v2 = b;
  v2[12] = 2;
  auto r2 = after_header(v2, PacketId::CoreClientCapability);
  EXPECT_FALSE(CoreCapability::decode(r2, PacketId::CoreClientCapability).ok());
  // An unknown capability type fails on CapabilityType.
  Bytes t = b;
  t[8] = 9;
  auto r3 = after_header(t, PacketId::CoreClientCapability);
  auto e = CoreCapability::decode(r3, PacketId::CoreClientCapability);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().to_string().find("CapabilityType"), std::string::npos);
}

TEST(RdpdrCore, ClientMessagesRoundTrip) {
  Bytes name = value(encode_core_pdu(ClientNameRequest{true, 0, "Velmora"}));
  EXPECT_EQ(name,
            from_hex("72444e43 01000000 00000000 10000000 560065006c006d006f0072006100 0000"));
  auto r = after_header(name, PacketId::CoreClientName);
  EXPECT_EQ(value(ClientNameRequest::decode(r)).computer_name, "Velmora");

  Bytes ascii = from_hex("72444e43 00000000 00000000 04000000 50433100");
  auto r2 = after_header(ascii, PacketId::CoreClientName);
  auto n2 = value(ClientNameRequest::decode(r2));
  EXPECT_FALSE(n2.unicode);
  EXPECT_EQ(n2.computer_name, "PC1");

  Bytes reply = value(encode_core_pdu(VersionAndIdPdu{1, 12, 7, VersionKind::ClientAnnounceReply}));
  EXPECT_EQ(reply, from_hex("72444343 0100 0c00 07000000"));
  auto r3 = after_header(reply, PacketId::CoreClientIdConfirm);
  EXPECT_EQ(value(VersionAndIdPdu::decode(r3, PacketId::CoreClientIdConfirm, true)).kind,
            VersionKind::ClientAnnounceReply);

  Bytes remove = value(encode_core_pdu(ClientDeviceListRemove{{1, 9}}));
  auto r4 = after_header(remove, PacketId::CoreDeviceListRemove);
  EXPECT_EQ(value(ClientDeviceListRemove::decode(r4)).device_ids,
            (std::vector<std::uint32_t>{1, 9}));

  EXPECT_EQ(value(encode_core_pdu(ServerDeviceAnnounceResponse{1, STATUS_SUCCESS})),
            from_hex("72447264 01000000 00000000"));
  EXPECT_EQ(value(encode_core_pdu(UserLoggedOn{})), from_hex("72444c55"));
  EXPECT_EQ(core_pdu_name(UserLoggedOn{}), "UserLoggedon");
}

TEST(RdpdrCore, NtStatusText) {
  EXPECT_EQ(nt_status_text(STATUS_NO_MORE_FILES), "STATUS_NO_MORE_FILES");
  EXPECT_EQ(nt_status_text(STATUS_NOT_A_DIRECTORY), "STATUS_NOT_A_DIRECTORY");
  EXPECT_EQ(nt_status_text(0x1234ABCD), "NtStatus(0x1234ABCD)");
}

// ---- I/O requests ----

DeviceIoRequest io(std::uint32_t major, std::uint32_t minor = 0) {
  return DeviceIoRequest{1, 7, 42, major, minor};
}

TEST(RdpdrIo, QueryDirectoryRequestSizes) {
  Bytes follow =
      value(encode_io_request(QueryDirectoryRequest{io(IRP_MJ_DIRECTORY_CONTROL, 1), 1, 0, ""}));
  ASSERT_EQ(follow.size(), 56u);
  EXPECT_EQ(follow[29], 0);  // PathLength
  Bytes first =
      value(encode_io_request(QueryDirectoryRequest{io(IRP_MJ_DIRECTORY_CONTROL, 1), 1, 1, "\\*"}));
  ASSERT_EQ(first.size(), 62u);
  EXPECT_EQ(first[29], 6);
  EXPECT_EQ(to_hex(base::ByteView(first).subspan(56)), "5c002a000000");
  EXPECT_EQ(io_request_size(QueryDirectoryRequest{io(IRP_MJ_DIRECTORY_CONTROL, 1), 1, 1, "\\*"}),
            62u);
}

TEST(RdpdrIo, RenameInformationSize) {
  Bytes info = value(fscc::encode_file_information(fscc::RenameInformation{0, 0, "a"}));
  EXPECT_EQ(info, from_hex("00 00 04000000 6100 0000"));
  Bytes req = value(encode_io_request(
      InformationRequest{io(IRP_MJ_SET_INFORMATION), fscc::FileRenameInformation, info}));
  EXPECT_EQ(req.size(), 56u + 10u);
  EXPECT_EQ(to_hex(base::ByteView(req).subspan(24, 8)), "0a0000000a000000");
}

TEST(RdpdrIo, CreateRequestGoldenLayout) {
  DeviceCreateRequest c{io(IRP_MJ_CREATE),       0x00120089, 0, 0x80, 7, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE, "\\a"};
  Bytes b = value(encode_io_request(c));
  EXPECT_EQ(b, from_hex("72445249 01000000 07000000 2a000000 00000000 00000000"
                        "89001200 0000000000000000 80000000 07000000 01000000 40000000 06000000"
                        "5c006100 0000"));
  EXPECT_EQ(b.size(), 56u + 6u);
}

TEST(RdpdrIo, EveryRequestRoundTrips) {
  std::vector<DriveIoRequest> reqs = {
      DeviceCreateRequest{io(IRP_MJ_CREATE), 1, 2, 3, 4, 5, 6, "\\dir\\файл.txt"},
      DeviceCloseRequest{io(IRP_MJ_CLOSE)},
      DeviceReadRequest{io(IRP_MJ_READ), 4096, 1ull << 40},
      DeviceWriteRequest{io(IRP_MJ_WRITE), 77, from_hex("0102030405")},
      DeviceControlRequest{io(IRP_MJ_DEVICE_CONTROL), 16, 0x90000, from_hex("aabb")},
      InformationRequest{io(IRP_MJ_QUERY_INFORMATION), fscc::FileBasicInformation, {}},
      InformationRequest{io(IRP_MJ_SET_INFORMATION), fscc::FileEndOfFileInformation,
                         from_hex("0100000000000000")},
      InformationRequest{io(IRP_MJ_QUERY_VOLUME_INFORMATION), fscc::FileFsSizeInformation, {}},
      InformationRequest{io(IRP_MJ_SET_VOLUME_INFORMATION), fscc::FileFsLabelInformation,
                         from_hex("00")},
      QueryDirectoryRequest{io(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY), 3, 1, "\\*.txt"},
      NotifyChangeDirectoryRequest{io(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY), 1,
                                   0x17},
      LockControlRequest{
          io(IRP_MJ_LOCK_CONTROL), RDP_LOWIO_OP_EXCLUSIVELOCK, true, {{10, 0}, {5, 100}}},
      OtherIoRequest{io(IRP_MJ_FLUSH_BUFFERS)},
  };
  for (const auto& req : reqs) {
    Bytes b = value(encode_io_request(req));
    EXPECT_EQ(b.size(), io_request_size(req)) << req.index();
    IoRequestMessage msg(req);
    EXPECT_EQ(value(rdp::encode_to_vec(msg)), b);
    auto r = after_header(b, PacketId::CoreDeviceIoRequest);
    auto back = value(decode_io_request(r));
    EXPECT_EQ(back, req) << req.index();
    // Every cut of the message fails cleanly (or, for a query's optional buffer, decodes).
    for (size_t n = 4; n < b.size(); ++n) {
      base::ByteReader cut(base::ByteView(b).first(n));
      (void)decode_shared_header(cut);
      auto d = decode_io_request(cut);
      if (!d) {
        EXPECT_TRUE(rdp::is_kind(d.error(), rdp::PduErrorKind::NotEnoughBytes))
            << d.error().to_string();
      }
    }
  }
}

TEST(RdpdrIo, PathsKeepEmbeddedNulsAndDropOneTerminator) {
  // "a", NUL, "b", NUL: the inner NUL stays for the backend to refuse.
  Bytes b = from_hex(
      "72445249 01000000 07000000 2a000000 00000000 00000000"
      "00000000 0000000000000000 00000000 00000000 01000000 00000000 08000000"
      "6100 0000 6200 0000");
  auto r = after_header(b, PacketId::CoreDeviceIoRequest);
  auto req = value(decode_io_request(r));
  EXPECT_EQ(std::get<DeviceCreateRequest>(req).path, std::string("a\0b", 3));
  // An odd PathLength is refused.
  Bytes odd = b;
  odd[52] = 7;
  auto r2 = after_header(odd, PacketId::CoreDeviceIoRequest);
  EXPECT_FALSE(decode_io_request(r2).ok());
}

TEST(RdpdrIo, HugeLengthsFromTheWireAreCheckedBeforeAllocating) {
  // A write announcing 4 GiB - 1 bytes with five present, and a lock announcing 2^32 - 1 ranges.
  Bytes w =
      value(encode_io_request(DeviceWriteRequest{io(IRP_MJ_WRITE), 0, from_hex("0102030405")}));
  w[24] = w[25] = w[26] = w[27] = 0xFF;
  auto r = after_header(w, PacketId::CoreDeviceIoRequest);
  auto e = decode_io_request(r);
  ASSERT_FALSE(e);
  EXPECT_TRUE(rdp::is_kind(e.error(), rdp::PduErrorKind::NotEnoughBytes));
  Bytes l = value(encode_io_request(LockControlRequest{io(IRP_MJ_LOCK_CONTROL), 2, false, {}}));
  l[32] = l[33] = l[34] = l[35] = 0xFF;
  auto r2 = after_header(l, PacketId::CoreDeviceIoRequest);
  EXPECT_FALSE(decode_io_request(r2).ok());
}

TEST(RdpdrIo, CompletionsRoundTrip) {
  DeviceIoResponse h{1, 42, STATUS_SUCCESS};
  Bytes create = value(encode_io_completion(DeviceCreateResponse{h, 9, FILE_OPENED}));
  EXPECT_EQ(create, from_hex("72444349 01000000 2a000000 00000000 09000000 01"));
  auto r = after_header(create, PacketId::CoreDeviceIoCompletion);
  EXPECT_EQ(value(DeviceCreateResponse::decode(r)), (DeviceCreateResponse{h, 9, FILE_OPENED}));

  Bytes read = value(encode_io_completion(DeviceReadResponse{h, from_hex("cafe")}));
  EXPECT_EQ(read, from_hex("72444349 01000000 2a000000 00000000 02000000 cafe"));
  auto r2 = after_header(read, PacketId::CoreDeviceIoCompletion);
  EXPECT_EQ(value(DeviceReadResponse::decode(r2)).data, from_hex("cafe"));

  Bytes write = value(encode_io_completion(DeviceWriteResponse{h, 5}));
  EXPECT_EQ(write, from_hex("72444349 01000000 2a000000 00000000 05000000 00"));
  auto r3 = after_header(write, PacketId::CoreDeviceIoCompletion);
  EXPECT_EQ(value(DeviceWriteResponse::decode(r3)).length, 5u);

  EXPECT_EQ(value(encode_io_completion(DeviceCloseResponse{h})),
            from_hex("72444349 01000000 2a000000 00000000 00000000"));
  EXPECT_EQ(value(encode_io_completion(DeviceLockResponse{h})),
            from_hex("72444349 01000000 2a000000 00000000 0000000000"));
  Bytes ctl = value(encode_io_completion(DeviceControlResponse{h, from_hex("01")}));
  auto r4 = after_header(ctl, PacketId::CoreDeviceIoCompletion);
  EXPECT_EQ(value(DeviceControlResponse::decode(r4)).output_buffer, from_hex("01"));

  // Buffer replies: a set reply carries the request's length, an empty query its padding byte.
  Bytes set =
      value(encode_io_completion(BufferResponse{h, BufferReplyKind::SetInformation, 36, {}}));
  EXPECT_EQ(set, from_hex("72444349 01000000 2a000000 00000000 24000000 00"));
  Bytes empty_dir = value(encode_io_completion(
      BufferResponse{{1, 42, STATUS_NO_MORE_FILES}, BufferReplyKind::QueryDirectory, 0, {}}));
  EXPECT_EQ(empty_dir, from_hex("72444349 01000000 2a000000 06000080 00000000 00"));
  BufferResponse q{h, BufferReplyKind::QueryVolumeInformation, 3, from_hex("010203")};
  Bytes qb = value(encode_io_completion(q));
  auto r5 = after_header(qb, PacketId::CoreDeviceIoCompletion);
  EXPECT_EQ(value(BufferResponse::decode(r5, BufferReplyKind::QueryVolumeInformation)), q);
  // A read reply claiming more than it carries.
  Bytes bad = read;
  bad[16] = 9;
  auto r6 = after_header(bad, PacketId::CoreDeviceIoCompletion);
  auto e = DeviceReadResponse::decode(r6);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().to_string().find("DR_READ_RSP"), std::string::npos);
}

}  // namespace
