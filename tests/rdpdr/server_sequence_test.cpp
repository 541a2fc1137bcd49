// The server side of the set-up exchange, alone and against the client channel.
#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/client.hpp"
#include "common/rdp/rdpdr/io.hpp"
#include "common/rdp/rdpdr/server.hpp"

namespace {

using namespace rdp::rdpdr;
using base::Bytes;
using base::from_hex;

PacketId packet_of(const rdp::SvcMessage& m) {
  base::ByteReader r(m.data);
  return decode_shared_header(r).value().packet_id;
}

TEST(RdpdrServerSequence, AnnounceRepliesAndDeviceLists) {
  ServerSequence s;
  auto start = s.start().value();
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].data, from_hex("72446e49 0100 0500 01000000"));

  auto step = s.process(from_hex("72444343 0100 0c00 07000000")).value();
  ASSERT_EQ(step.replies.size(), 2u);
  EXPECT_EQ(step.replies[0].data.size(), 60u);
  EXPECT_EQ(packet_of(step.replies[0]), PacketId::CoreServerCapability);
  EXPECT_EQ(step.replies[1].data, from_hex("72444343 0100 0500 07000000"));
  step = s.process(from_hex("72444343 0100 0c00 09000000")).value();
  EXPECT_EQ(step.replies[1].data, from_hex("72444343 0100 0500 09000000"));
  EXPECT_FALSE(s.process(from_hex("72444343 0100 0c00 070000")).ok());  // 7 bytes: the session ends

  ClientDeviceListAnnounce list{{DeviceAnnounceHeader::drive(1, "C:"),
                                 DeviceAnnounceHeader{RDPDR_DTYP_PRINT, 2, "PRN1", {}},
                                 DeviceAnnounceHeader{RDPDR_DTYP_SMARTCARD, 3, "SCARD", {}}}};
  step = s.process(encode_core_pdu(list).value()).value();
  ASSERT_EQ(step.replies.size(), 3u);
  EXPECT_EQ(step.replies[2].data, from_hex("72447264 03000000 00000000"));
  auto devices = std::get<std::vector<AnnouncedDevice>>(step.event);
  EXPECT_EQ(devices,
            (std::vector<AnnouncedDevice>{{"C:", 8, 1}, {"PRN1", 4, 2}, {"SCARD", 0x20, 3}}));
  step = s.process(encode_core_pdu(ClientDeviceListAnnounce{}).value()).value();
  EXPECT_TRUE(step.replies.empty());
  EXPECT_TRUE(std::get<std::vector<AnnouncedDevice>>(step.event).empty());

  // Completions, short completions, unhandled packets.
  step = s.process(from_hex("72444349 01000000 05000000 00000000 09000000 01")).value();
  auto c = std::get<Completion>(step.event);
  EXPECT_EQ(c.completion_id, 5u);
  EXPECT_EQ(c.bytes, from_hex("01000000 05000000 00000000 09000000 01"));
  EXPECT_TRUE(
      std::holds_alternative<NoEvent>(s.process(from_hex("72444349 01000000 0500")).value().event));
  EXPECT_TRUE(
      s.process(encode_core_pdu(ClientDeviceListRemove{{1}}).value()).value().replies.empty());
  EXPECT_FALSE(s.process(from_hex("1234 5678")).ok());
}

TEST(RdpdrServerSequence, QueryPattern) {
  EXPECT_EQ(query_pattern(""), "\\*");
  EXPECT_EQ(query_pattern("\\"), "\\*");
  EXPECT_EQ(query_pattern("\\dir"), "\\dir\\*");
  EXPECT_EQ(query_pattern("\\dir\\"), "\\dir\\*");
}

// A backend that answers reads with the file id as data.
class EchoBackend : public DeviceRedirectionBackend {
 public:
  std::optional<IoCompletion> handle_drive_io_request(const DriveIoRequest& r) override {
    const auto& io = io_header(r);
    return DeviceReadResponse{{io.device_id, io.completion_id, STATUS_SUCCESS},
                              Bytes{static_cast<std::uint8_t>(io.file_id)}};
  }
  void handle_server_device_announce_response(std::uint32_t, NtStatus st) override {
    results.push_back(st);
  }
  std::vector<NtStatus> results;
};

TEST(RdpdrServerSequence, TalksToTheClientChannel) {
  ServerSequence server;
  auto backend = std::make_unique<EchoBackend>();
  EchoBackend* b = backend.get();
  ClientChannel client(std::move(backend), "Velmora", {DeviceAnnounceHeader::drive(1, "share")});
  std::vector<AnnouncedDevice> seen;
  std::vector<Completion> completions;
  // Pump messages both ways until both sides fall silent.
  std::vector<rdp::SvcMessage> to_client = server.start().value();
  for (int round = 0; round < 10 && !to_client.empty(); ++round) {
    std::vector<rdp::SvcMessage> to_server;
    for (auto& m : to_client) {
      auto out = client.process(m.data).value();
      to_server.insert(to_server.end(), out.begin(), out.end());
    }
    to_client.clear();
    for (auto& m : to_server) {
      auto step = server.process(m.data).value();
      if (auto* d = std::get_if<std::vector<AnnouncedDevice>>(&step.event)) seen = *d;
      if (auto* c = std::get_if<Completion>(&step.event)) completions.push_back(*c);
      to_client.insert(to_client.end(), step.replies.begin(), step.replies.end());
    }
  }
  EXPECT_TRUE(client.devices_announced());
  EXPECT_EQ(seen, (std::vector<AnnouncedDevice>{{"share", RDPDR_DTYP_FILESYSTEM, 1}}));
  EXPECT_EQ(b->results, std::vector<NtStatus>{STATUS_SUCCESS});
  EXPECT_EQ(client.client_id(), server.client_id());

  auto out =
      client
          .process(encode_io_request(DeviceReadRequest{{1, 42, 77, IRP_MJ_READ, 0}, 10, 0}).value())
          .value();
  ASSERT_EQ(out.size(), 1u);
  auto step = server.process(out[0].data).value();
  auto c = std::get<Completion>(step.event);
  EXPECT_EQ(c.completion_id, 77u);
  base::ByteReader r(c.bytes);
  EXPECT_EQ(DeviceReadResponse::decode(r).value().data, Bytes{42});
}

}  // namespace
