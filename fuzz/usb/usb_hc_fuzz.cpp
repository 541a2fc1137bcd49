// Feeds arbitrary 16-byte command and doorbell messages to a host controller on the simulated
// interface, as a misbehaving kernel side would: commands of every type with any device,
// endpoint and port numbers, then doorbells. Descriptor addresses are never taken from the
// input (the platform's messages point into its own memory).
#include <cstdint>
#include <cstring>

#include "server/platform/sim_usb_hci.hpp"
#include "server/usb-hc/controller.hpp"

namespace {
void in_cb(void*, std::uint64_t, const std::uint8_t*, std::uint32_t) {}
void out_cb(void*, std::uint64_t, const std::uint8_t*, const std::uint8_t*, std::uint32_t) {}
void bulk_cb(void*, std::uint64_t, std::uint8_t, bool, const std::uint8_t*, std::uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorix::usb_hc::set_log_sink([](const std::string&) {});
  int err = 0;
  auto* ref = quorix_usb_controller_create(in_cb, out_cb, bulk_cb, nullptr, &err);
  if (!ref) return 0;
  auto& c = *ref->controller;
  c.run_sync([&] {
    for (size_t off = 0; off + 9 <= size && off < 16 * 256; off += 9) {
      platform::usbhci::Message m;
      std::memcpy(&m.control, data + off, 4);
      std::memcpy(&m.data0, data + off + 4, 4);
      m.data1 = 0;
      if (data[off + 8] & 1)
        c.handle_doorbell(m.data0);
      else
        c.handle_command(m);
      if (data[off + 8] & 2)
        quorix_usb_complete_transfer(ref, m.data0 & 0xF, nullptr, 0, data[off + 8] & 4);
    }
  });
  c.run_sync([] {});
  quorix_usb_controller_destroy(ref);
  return 0;
}
