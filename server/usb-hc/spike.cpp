// The controller self-test: presents a synthetic vendor-specific USB 2 device for 20 seconds
// and answers the host's GET_DESCRIPTOR requests from built-in descriptors.
#include "server/usb-hc/spike.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/base/env.hpp"
#include "server/platform/sim_usb_hci.hpp"
#include "server/usb-hc/controller.hpp"

namespace quorix::usb_hc {

const std::array<std::uint8_t, 18> kSpikeDevice = {0x12, 0x01, 0x00, 0x02, 0xFF, 0x00,
                                                   0x00, 0x40, 0x09, 0x12, 0x01, 0x00,
                                                   0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
const std::array<std::uint8_t, 18> kSpikeConfiguration = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01,
                                                          0x00, 0x80, 0x32, 0x09, 0x04, 0x00,
                                                          0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};

namespace {

// The controller under test. The responder takes its own reference under the lock, so the
// slot can be emptied while a completion is being made.
std::mutex g_slot_mutex;
std::shared_ptr<QuorixUsbControllerRef> g_slot;

base::Bytes string_descriptor(std::string_view text) {
  base::Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

void complete(std::uint64_t token, const base::Bytes* data) {
  std::shared_ptr<QuorixUsbControllerRef> c;
  {
    std::lock_guard lk(g_slot_mutex);
    c = g_slot;
  }
  if (!c) return;
  if (data)
    quorix_usb_complete_transfer(c.get(), token, data->data(),
                                 static_cast<std::uint32_t>(data->size()), false);
  else
    quorix_usb_complete_transfer(c.get(), token, nullptr, 0, true);
}

}  // namespace

std::optional<base::Bytes> spike_descriptor(const std::uint8_t* setup) {
  if (setup[1] != 6) return std::nullopt;
  std::uint8_t type = setup[3], index = setup[2];
  if (type == 1) return base::Bytes(kSpikeDevice.begin(), kSpikeDevice.end());
  if (type == 2) return base::Bytes(kSpikeConfiguration.begin(), kSpikeConfiguration.end());
  if (type == 3 && index == 0) return base::Bytes{4, 3, 0x09, 0x04};
  if (type == 3 && index == 1) return string_descriptor("quorix");
  if (type == 3 && index == 2) return string_descriptor("quorix USB");
  return std::nullopt;
}

void spike_responder(void*, std::uint64_t token, const std::uint8_t* setup, std::uint32_t) {
  auto d = spike_descriptor(setup);
  if (!d) {
    if (setup[1] == 6)
      nslog(fmt::format("[usb2] spike: unsupported GET_DESCRIPTOR wValue={:#06x} -> STALL",
                        setup[3] * 256 + setup[2]));
    complete(token, nullptr);
    return;
  }
  complete(token, &*d);
}

int32_t spike_run(std::chrono::milliseconds hold) {
  int err = 0;
  auto* raw = quorix_usb_controller_create(spike_responder, nullptr, nullptr, nullptr, &err);
  if (!raw) return err != 0 ? err : -1;
  {
    std::lock_guard lk(g_slot_mutex);
    g_slot = std::shared_ptr<QuorixUsbControllerRef>(raw, [](QuorixUsbControllerRef*) {});
  }
  nslog(
      "[usb2] controller created (async path) — driving enumeration. Watch for the synthetic "
      "device (VID 0x1209/PID "
      "0x0001) in the host's USB device tree. Holding 20s...");
  std::this_thread::sleep_for(hold);
  {
    std::lock_guard lk(g_slot_mutex);
    g_slot.reset();
  }
  quorix_usb_controller_destroy(raw);
  nslog("[usb2] controller destroyed; exiting");
  if (auto linger = base::env::get("QUORIX_USB_SPIKE_LINGER_SECS")) {
    double secs = std::strtod(linger->c_str(), nullptr);
    if (secs > 0 && secs < 86400) {
      nslog(fmt::format(
          "[usb2] lingering {:.0f}s post-destroy (check the device tree for the synthetic device)",
          secs));
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    }
  }
  return 0;
}

}  // namespace quorix::usb_hc

extern "C" int32_t quorix_usb_spike_run(void) {
  // The self-test runs before logging is set up: its messages go to standard error.
  auto prev = quorix::usb_hc::set_log_sink(
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  // On the simulated interface the kernel side enumerates the device during the hold and the
  // result is reported with the other messages.
  auto prev_script = platform::usbhci::set_sim_host_script([](platform::usbhci::SimHostStack& st) {
    auto e = st.enumerate();
    if (!e) {
      quorix::usb_hc::nslog("[usb2] spike: host stack enumeration failed: " +
                            e.error().to_string());
      return;
    }
    bool match = e->device_descriptor == base::Bytes(quorix::usb_hc::kSpikeDevice.begin(),
                                                     quorix::usb_hc::kSpikeDevice.end()) &&
                 e->configuration == base::Bytes(quorix::usb_hc::kSpikeConfiguration.begin(),
                                                 quorix::usb_hc::kSpikeConfiguration.end());
    quorix::usb_hc::nslog(
        fmt::format("[usb2] spike: host stack enumerated VID 0x1209/PID 0x0001 at address {} "
                    "speed {} — descriptors {}",
                    e->address, e->speed, match ? "match" : "DIFFER"));
  });
  int32_t r = quorix::usb_hc::spike_run(std::chrono::seconds(20));
  platform::usbhci::set_sim_host_script(std::move(prev_script));
  quorix::usb_hc::set_log_sink(std::move(prev));
  return r;
}
