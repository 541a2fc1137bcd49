// SimHCI: the host-controller interface with a simulated kernel side. SimHostStack drives a
// controller the way the platform's USB stack does (controller and port power, port reset,
// device and endpoint creation, control transfers for GET_DESCRIPTOR, SET_ADDRESS and
// SET_CONFIGURATION, then bulk and interrupt traffic) and records what the controller answers.
// The controller above the interface cannot tell it from the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/platform/usb_host_controller.hpp"

namespace platform::usbhci {

struct SimCore;

// One finished transfer as the kernel side saw it.
struct SimTransferResult {
  int status = 0;
  std::uint32_t length = 0;
  base::Bytes data;  // the first `length` bytes of the buffer (IN transfers)
};

struct SimEnumeration {
  base::Bytes device_descriptor;
  base::Bytes configuration;
  std::vector<base::Bytes> strings;  // string descriptors 0 (languages), iManufacturer, iProduct
  int speed = 0;
  std::uint32_t address = 0;
};

class SimHostStack {
 public:
  explicit SimHostStack(std::shared_ptr<SimCore> core);

  // Controller power-on and start, root-port power, connection, reset, DeviceCreate and the
  // endpoint-0 EndpointCreate.
  base::Status power_up();
  // power_up, then GET_DESCRIPTOR (device, 8), SET_ADDRESS, GET_DESCRIPTOR (device, 18),
  // configuration (9, then wTotalLength), strings, SET_CONFIGURATION and EndpointCreate for
  // every endpoint of the configuration.
  base::Result<SimEnumeration> enumerate();

  base::Result<base::Bytes> control_in(const std::array<std::uint8_t, 8>& setup,
                                       std::uint16_t length);
  base::Status control_out(const std::array<std::uint8_t, 8>& setup, base::ByteView data);
  base::Status create_endpoint(std::uint8_t address, std::uint8_t attributes,
                               std::uint16_t max_packet);
  base::Status destroy_endpoint(std::uint8_t address);
  base::Status reset_endpoint(std::uint8_t address);
  // Sends one command message and waits for the controller's answer; returns its status.
  base::Result<int> command(const Message& m);

  // Queues a normal transfer on an endpoint (data copied for OUT); returns its ring slot id.
  std::uint64_t submit(std::uint8_t endpoint, std::uint32_t length, base::ByteView out = {},
                       bool no_response = false);
  std::uint64_t submit_isoch(std::uint8_t endpoint, std::uint32_t length);
  void ring(std::uint8_t endpoint);
  base::Result<SimTransferResult> wait(std::uint8_t endpoint, std::uint64_t slot);
  // One transfer: submit, ring, wait.
  base::Result<SimTransferResult> transfer(std::uint8_t endpoint, std::uint32_t length,
                                           base::ByteView out = {});
  // Drops every slot not yet completed (after a stall) so the ring can be used again.
  void abort_ring(std::uint8_t endpoint);

  // What the controller answered, in order ("cmd 0x10 status=1", "xfer ep=0x81 status=1 len=64").
  std::vector<std::string> record() const;
  int port_speed() const;
  bool destroyed() const;
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  std::shared_ptr<SimCore> core_;
  std::chrono::milliseconds timeout_{5000};
};

struct SimOptions {
  // Refuse creation with this code (as without the host-controller entitlement); 0 accepts.
  int refuse_code = 0;
  // Host time; steady clock when empty.
  std::function<std::uint64_t()> clock;
};

// Runs on its own thread for each interface created, with the stack that drives it; ends
// when the script returns or the interface is destroyed.
using SimHostScript = std::function<void(SimHostStack&)>;
// Process-wide: the options and script the next created interfaces use (tests install their
// own; the server installs the default one). Returns the previous script.
SimHostScript set_sim_host_script(SimHostScript script);
void set_sim_options(SimOptions options);
// The default script of the server process: enumerate, then (when KX_SIMHCI_LOOPBACK gives a
// byte count) a bulk OUT of that many pattern bytes and a bulk IN of the same length on the
// first bulk endpoints, each step written as a line to the file KX_SIMHCI_REPORT names.
SimHostScript default_sim_host_script();

}  // namespace platform::usbhci
