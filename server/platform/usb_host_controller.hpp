// UsbHostControllerInterface: what the user-space USB host controller expects of the
// platform's host-controller interface (16-byte command and transfer messages, the
// controller, port, device and endpoint state machines, transfer rings with completions, one
// serial work queue). The contract is written down in usb_host_controller.md beside this file.
// The implementation here is SimHCI (sim_usb_hci.hpp): a simulated kernel side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/base/result.hpp"

namespace platform::usbhci {

// One 16-byte message of the interface: commands, doorbell-driven transfers, capabilities.
struct Message {
  std::uint32_t control = 0;
  std::uint32_t data0 = 0;
  std::uint64_t data1 = 0;
  std::uint8_t type() const { return control & 0x3F; }
  bool no_response() const { return (control & (1u << 14)) != 0; }
  bool valid() const { return (control & (1u << 15)) != 0; }
  std::uint32_t transfer_length() const { return data0 & 0x0FFFFFFF; }
};
static_assert(sizeof(Message) == 16);

inline constexpr std::uint32_t kControlNoResponse = 1u << 14;
inline constexpr std::uint32_t kControlValid = 1u << 15;

// Message types.
inline constexpr std::uint8_t kCapController = 0x00;
inline constexpr std::uint8_t kCapPort = 0x01;
inline constexpr std::uint8_t kCmdControllerPowerOn = 0x10;
inline constexpr std::uint8_t kCmdControllerPowerOff = 0x11;
inline constexpr std::uint8_t kCmdControllerStart = 0x12;
inline constexpr std::uint8_t kCmdControllerPause = 0x13;
inline constexpr std::uint8_t kCmdControllerFrameNumber = 0x14;
inline constexpr std::uint8_t kCmdPortPowerOn = 0x18;
inline constexpr std::uint8_t kCmdPortPowerOff = 0x19;
inline constexpr std::uint8_t kCmdPortResume = 0x1A;
inline constexpr std::uint8_t kCmdPortSuspend = 0x1B;
inline constexpr std::uint8_t kCmdPortReset = 0x1C;
inline constexpr std::uint8_t kCmdPortDisable = 0x1D;
inline constexpr std::uint8_t kCmdPortStatus = 0x1E;
inline constexpr std::uint8_t kCmdDeviceCreate = 0x20;
inline constexpr std::uint8_t kCmdDeviceDestroy = 0x21;
inline constexpr std::uint8_t kCmdDeviceStart = 0x22;
inline constexpr std::uint8_t kCmdDevicePause = 0x23;
inline constexpr std::uint8_t kCmdDeviceUpdate = 0x24;
inline constexpr std::uint8_t kCmdEndpointCreate = 0x28;
inline constexpr std::uint8_t kCmdEndpointDestroy = 0x29;
inline constexpr std::uint8_t kCmdEndpointPause = 0x2A;
inline constexpr std::uint8_t kCmdEndpointUpdate = 0x2B;
inline constexpr std::uint8_t kCmdEndpointReset = 0x2C;
inline constexpr std::uint8_t kCmdEndpointSetNextTransfer = 0x2D;
inline constexpr std::uint8_t kCmdEndpointClear = 0x2E;
inline constexpr std::uint8_t kTransferSetup = 0x38;
inline constexpr std::uint8_t kTransferNormal = 0x39;
inline constexpr std::uint8_t kTransferStatus = 0x3A;
inline constexpr std::uint8_t kTransferIsoch = 0x3B;

// Completion statuses.
inline constexpr int kStatusSuccess = 1;
inline constexpr int kStatusStallError = 11;

// State-machine states.
inline constexpr int kControllerActive = 2;
inline constexpr int kEndpointPaused = 2;
inline constexpr int kEndpointActive = 3;
inline constexpr int kEndpointHalted = 4;

// Port link speeds.
inline constexpr int kSpeedFull = 1;
inline constexpr int kSpeedLow = 2;
inline constexpr int kSpeedHigh = 3;

class ControllerStateMachine {
 public:
  virtual ~ControllerStateMachine() = default;
  virtual int state() const = 0;
  virtual base::Status inspect_command(const Message& command) = 0;
  virtual base::Status respond(const Message& command, int status) = 0;
  // The answer to a frame-number request: frame (ms) and the raw host time.
  virtual base::Status respond_frame(const Message& command, int status, std::uint64_t frame,
                                     std::uint64_t timestamp) = 0;
};

class PortStateMachine {
 public:
  virtual ~PortStateMachine() = default;
  virtual int port() const = 0;
  virtual int state() const = 0;
  virtual bool powered() const = 0;
  virtual void set_powered(bool on) = 0;
  virtual bool connected() const = 0;
  virtual void set_connected(bool on) = 0;
  virtual base::Status update_link_state(int link_state, int speed, bool inhibit_change) = 0;
  virtual base::Status inspect_command(const Message& command) = 0;
  virtual base::Status respond(const Message& command, int status) = 0;
};

class DeviceStateMachine {
 public:
  virtual ~DeviceStateMachine() = default;
  virtual int state() const = 0;
  virtual std::uint32_t address() const = 0;
  virtual std::uint32_t route() const = 0;
  virtual base::Status inspect_command(const Message& command) = 0;
  virtual base::Status respond(const Message& command, int status) = 0;
  // The answer to a create command, with the address the controller chose.
  virtual base::Status respond_create(const Message& command, int status,
                                      std::uint32_t address) = 0;
};

class EndpointStateMachine {
 public:
  virtual ~EndpointStateMachine() = default;
  virtual int state() const = 0;
  virtual std::uint8_t device_address() const = 0;
  virtual std::uint8_t endpoint_address() const = 0;
  virtual base::Status inspect_command(const Message& command) = 0;
  virtual base::Status respond(const Message& command, int status) = 0;
  virtual base::Status process_doorbell(std::uint32_t doorbell) = 0;
  // The ring's head message, or null when the ring is empty. The message stays owned by the
  // interface; its data1 is the address of its data buffer (the SETUP bytes for a setup stage).
  virtual const Message* current_transfer_message() = 0;
  // Completes `message` (which must be the current head) and advances the ring.
  virtual base::Status enqueue_transfer_completion(const Message* message, int status,
                                                   std::uint32_t length) = 0;
};

struct InterfaceHandlers {
  std::function<void(const Message&)> command;
  std::function<void(std::span<const std::uint32_t>)> doorbells;
};

class HostControllerInterface {
 public:
  virtual ~HostControllerInterface() = default;
  virtual ControllerStateMachine& controller() = 0;
  virtual base::Result<PortStateMachine*> port_state_machine(int port) = 0;
  virtual base::Result<PortStateMachine*> port_for_command(const Message& command) = 0;
  virtual base::Result<std::shared_ptr<DeviceStateMachine>> create_device(
      const Message& command) = 0;
  virtual base::Result<std::shared_ptr<EndpointStateMachine>> create_endpoint(
      const Message& command) = 0;
  // The serial queue every handler, completion and timer runs on.
  virtual bool has_queue() const = 0;
  virtual void dispatch_async(std::function<void()> work) = 0;
  // A repeating timer on the queue; the returned id cancels it.
  virtual std::uint64_t start_timer(std::uint64_t first_ns, std::uint64_t interval_ns,
                                    std::function<void()> fn) = 0;
  virtual void cancel_timer(std::uint64_t id) = 0;
  // Host time in nanoseconds (monotonic).
  virtual std::uint64_t now_ns() const = 0;
  // Called once by the controller when its own state is ready; the kernel side delivers no
  // command or doorbell before it.
  virtual void activate() = 0;
  // Stops the interface: no handler or queued work runs after it returns.
  virtual void destroy() = 0;
};

// Creates the interface from the capability messages; fails when the platform refuses (code
// in the error's text and in *code).
base::Result<std::unique_ptr<HostControllerInterface>> create_host_controller_interface(
    std::span<const Message> capabilities, std::uint32_t interrupt_rate_hz,
    InterfaceHandlers handlers, int* code);

}  // namespace platform::usbhci
