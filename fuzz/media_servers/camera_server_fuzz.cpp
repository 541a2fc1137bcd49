// Feeds the camera enumerator and one device channel a sequence of client PDUs (a selector
// byte picks the endpoint, a length byte the PDU) with a checking sink; nothing the client
// sends may make either fail, every reply must encode, and the PDU decoders must not crash.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/cam/cam.hpp"
#include "server/rdp/server/rdcamera.hpp"

namespace {

class Sink final : public tessel::rdcamera::CameraSink {
 public:
  void on_media_type(std::uint8_t, std::uint32_t, std::uint32_t) override { typed_ = true; }
  void on_sample(std::span<const std::uint8_t> s) override {
    volatile std::uint8_t sum = 0;
    for (auto b : s) sum = static_cast<std::uint8_t>(sum + b);
  }

 private:
  bool typed_ = false;
};

void check(const base::Result<tessel::dvc::DvcMessages>& r) {
  if (!r) std::abort();
  for (const auto& m : *r)
    if (!rdp::encode_to_vec(*m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto [tx, rx] = runtime::unbounded_channel<tessel::ServerEvent>();
  tessel::rdcamera::RdCameraServer enumerator(std::move(tx));
  tessel::rdcamera::RdCameraDeviceProcessor device("RDCam_0", 1, std::make_unique<Sink>());
  check(device.start(2));
  base::ByteView in(data, size);
  while (in.size() >= 2) {
    const bool to_device = in[0] & 1;
    const size_t n = std::min<size_t>(in[1], in.size() - 2);
    auto pdu = in.subspan(2, n);
    check(to_device ? device.process(2, pdu) : enumerator.process(1, pdu));
    (void)rdp::cam::decode_device_added(pdu);
    (void)rdp::cam::decode_device_removed(pdu);
    (void)rdp::cam::decode_media_type_list(pdu);
    (void)rdp::cam::decode_start_streams(pdu);
    (void)rdp::cam::decode_error_response(pdu);
    in = in.subspan(2 + n);
  }
  size_t events = 0;
  while (rx.try_recv()) ++events;
  if (events > tessel::rdcamera::kMaxDevices) std::abort();
  return 0;
}
