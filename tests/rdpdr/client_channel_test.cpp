// The client side of the channel driven by a scripted server: the core sequence, routing of
// requests to the backend and answers to malformed or foreign requests.
#include <gtest/gtest.h>

#include "common/rdp/rdpdr/client.hpp"
#include "common/rdp/rdpdr/fscc.hpp"

namespace {

using namespace rdp::rdpdr;
using base::Bytes;
using base::from_hex;

class RecordingBackend : public DeviceRedirectionBackend {
 public:
  std::optional<IoCompletion> handle_drive_io_request(const DriveIoRequest& request) override {
    requests.push_back(request);
    const auto& io = io_header(request);
    if (std::holds_alternative<NotifyChangeDirectoryRequest>(request)) return std::nullopt;
    return DeviceCloseResponse{{io.device_id, io.completion_id, STATUS_SUCCESS}};
  }
  void handle_server_device_announce_response(std::uint32_t id, NtStatus st) override {
    replies.emplace_back(id, st);
  }
  std::vector<DriveIoRequest> requests;
  std::vector<std::pair<std::uint32_t, NtStatus>> replies;
};

struct Fixture {
  RecordingBackend* backend = nullptr;
  std::unique_ptr<ClientChannel> channel;
  Fixture() {
    auto b = std::make_unique<RecordingBackend>();
    backend = b.get();
    channel = std::make_unique<ClientChannel>(
        std::move(b), "Velmora",
        std::vector<DeviceAnnounceHeader>{DeviceAnnounceHeader::drive(1, "share")});
  }
  std::vector<rdp::SvcMessage> send(const Bytes& b) {
    auto r = channel->process(b);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : std::vector<rdp::SvcMessage>{};
  }
};

PacketId packet_of(const rdp::SvcMessage& m) {
  base::ByteReader r(m.data);
  return decode_shared_header(r).value().packet_id;
}

TEST(RdpdrClientChannel, CoreSequenceAnnouncesTheDriveAfterLogon) {
  Fixture f;
  auto out = f.send(
      encode_core_pdu(VersionAndIdPdu{1, 12, 3, VersionKind::ServerAnnounceRequest}).value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, from_hex("72444343 0100 0c00 03000000"));
  EXPECT_EQ(packet_of(out[1]), PacketId::CoreClientName);

  CoreCapability caps = CoreCapability::server_default();
  caps.capabilities.push_back(CapabilityMessage{CAP_DRIVE_TYPE, 2, {}});
  out = f.send(encode_core_pdu(caps).value());
  ASSERT_EQ(out.size(), 1u);
  base::ByteReader r(out[0].data);
  (void)decode_shared_header(r);
  auto reply = CoreCapability::decode(r, PacketId::CoreClientCapability).value();
  EXPECT_EQ(reply.kind, CapabilityKind::ClientResponse);
  ASSERT_NE(reply.find(CAP_DRIVE_TYPE), nullptr);

  // The server announced the logged-on message: the drive waits for it.
  EXPECT_TRUE(
      f.send(encode_core_pdu(VersionAndIdPdu{1, 12, 3, VersionKind::ServerClientIdConfirm}).value())
          .empty());
  out = f.send(encode_core_pdu(UserLoggedOn{}).value());
  ASSERT_EQ(out.size(), 1u);
  base::ByteReader r2(out[0].data);
  (void)decode_shared_header(r2);
  auto list = ClientDeviceListAnnounce::decode(r2).value();
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].device_id, 1u);
  EXPECT_EQ(list.devices[0].device_type, RDPDR_DTYP_FILESYSTEM);
  EXPECT_TRUE(f.send(encode_core_pdu(UserLoggedOn{}).value()).empty());  // announced once

  f.send(encode_core_pdu(ServerDeviceAnnounceResponse{1, STATUS_SUCCESS}).value());
  ASSERT_EQ(f.backend->replies.size(), 1u);
}

TEST(RdpdrClientChannel, WithoutTheLogonMessageTheDriveFollowsTheClientIdConfirm) {
  Fixture f;
  CoreCapability caps = CoreCapability::server_default();
  caps.capabilities[0].general.extended_pdu = RDPDR_DEVICE_REMOVE_PDUS;
  f.send(encode_core_pdu(caps).value());
  auto out = f.send(
      encode_core_pdu(VersionAndIdPdu{1, 12, 3, VersionKind::ServerClientIdConfirm}).value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(packet_of(out[0]), PacketId::CoreDeviceListAnnounce);
}

TEST(RdpdrClientChannel, RequestsAreRoutedAndAlwaysAnswered) {
  Fixture f;
  auto req = [](std::uint32_t device, std::uint32_t major, std::uint32_t minor = 0) {
    return DeviceIoRequest{device, 0, 5, major, minor};
  };
  auto out = f.send(encode_io_request(DeviceCloseRequest{req(1, IRP_MJ_CLOSE)}).value());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(f.backend->requests.size(), 1u);

  // A pending request: no answer.
  EXPECT_TRUE(f.send(encode_io_request(
                         NotifyChangeDirectoryRequest{req(1, IRP_MJ_DIRECTORY_CONTROL, 2), 0, 0})
                         .value())
                  .empty());

  // A device that was never announced, and a request whose body is cut short.
  auto check_status = [&](const Bytes& in, NtStatus want) {
    auto o = f.send(in);
    ASSERT_EQ(o.size(), 1u);
    base::ByteReader r(o[0].data);
    (void)decode_shared_header(r);
    auto io = DeviceIoResponse::decode(r).value();
    EXPECT_EQ(io.completion_id, 5u);
    EXPECT_EQ(io.io_status, want);
  };
  check_status(encode_io_request(DeviceCloseRequest{req(9, IRP_MJ_CLOSE)}).value(),
               STATUS_UNSUCCESSFUL);
  Bytes cut = encode_io_request(DeviceReadRequest{req(1, IRP_MJ_READ), 10, 0}).value();
  cut.resize(30);
  check_status(cut, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(f.backend->requests.size(), 2u);

  // Garbage is ignored without ending the channel.
  EXPECT_TRUE(f.send(from_hex("1234")).empty());
  EXPECT_TRUE(f.send(from_hex("72445249 0100")).empty());
}

}  // namespace
