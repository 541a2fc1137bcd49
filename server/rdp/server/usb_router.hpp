// USB request routing for one URBDRC device channel: UsbRouter matches the client's URB
// completions to waiting requests by a 31-bit request id; UsbHandle builds the MS-RDPEUSB
// request PDUs for a device, has the session send them and delivers each reply (or a failure:
// channel closed, session gone, no answer in time) to the request's one-shot waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/rdpeusb/pdu.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/server_event.hpp"

namespace tessel::usb {

struct UrbReply {
  base::Bytes data;
  base::Bytes result;
  std::uint32_t hresult = 0;
};

// Called exactly once with the reply or the reason there is none; never under the router's lock.
using UrbWaiter = std::function<void(base::Result<UrbReply>)>;
using Clock = std::chrono::steady_clock;
// A request given this time-out waits until it is answered, withdrawn or the channel closes.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

class UsbRouter {
 public:
  // A request id (counter before increment, bit 31 cleared) for a new waiter. A waiter left
  // under the same id after the counter wrapped is told "connection closed before …".
  // Once the channel is closed the waiter is failed at once with the closed text.
  std::uint32_t register_waiter(UrbWaiter waiter, std::string label, Clock::time_point deadline);
  // Delivers a completion; one for an id nobody waits for is logged at DEBUG and dropped.
  void complete(std::uint32_t id, UrbReply reply);
  // Fails one waiter (the session was gone when its request was sent).
  void fail(std::uint32_t id, base::Error error);
  // Removes a waiter without calling it (nobody wants its answer any more); false when it had
  // already been answered or failed. A completion arriving for it later is dropped.
  bool withdraw(std::uint32_t id);
  // Fails every waiter whose deadline has passed.
  void expire(Clock::time_point now);
  // The clock deadlines are set and expired by (the steady clock unless a test injects one
  // before the first request).
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  // The device channel closed: fails every waiter now and every later one at once.
  void close();
  bool closed() const { return closed_.load(); }
  size_t pending() const;
  void set_counter_for_test(std::uint32_t v) { counter_.store(v); }

 private:
  struct Entry {
    UrbWaiter waiter;
    std::string label;
    Clock::time_point deadline;
  };
  mutable std::mutex mu_;
  std::map<std::uint32_t, Entry> waiters_;
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<bool> closed_{false};
  std::function<Clock::time_point()> clock_;
};

// A pipe opened by SelectConfiguration.
struct PipeEntry {
  std::uint32_t pipe_handle = 0;
  std::uint8_t endpoint = 0;
  bool bulk = false;
};

struct ParsedConfiguration {
  std::uint8_t b_length = 0, b_descriptor_type = 0;
  std::uint16_t w_total_length = 0;
  std::uint8_t b_num_interfaces = 0, b_configuration_value = 0, i_configuration = 0,
               bm_attributes = 0, max_power = 0;
  base::Bytes tail;
  std::vector<rdp::rdpeusb::InterfaceInfo> interfaces;
};
base::Result<ParsedConfiguration> parse_configuration(base::ByteView bytes);

// The request builders: REGISTER_REQUEST_CALLBACK, then the transfer request; an error when the
// TS_URB cannot be encoded.
base::Result<dvc::DvcMessages> get_descriptor_request(std::uint32_t iface, std::uint32_t id,
                                                      std::uint8_t type, std::uint8_t index,
                                                      std::uint16_t lang, std::uint32_t length);
base::Result<dvc::DvcMessages> bulk_transfer_request(std::uint32_t iface, std::uint32_t id,
                                                     std::uint32_t pipe, bool in,
                                                     std::uint32_t length, base::ByteView data);
base::Result<dvc::DvcMessages> select_config_request(std::uint32_t iface, std::uint32_t id,
                                                     const ParsedConfiguration& config);
base::Result<dvc::DvcMessages> control_transfer_request(std::uint32_t iface, std::uint32_t id,
                                                        const std::array<std::uint8_t, 8>& setup,
                                                        bool in, std::uint32_t in_length,
                                                        base::ByteView out_data);
// The PDUs of a builder's list, for tests.
std::vector<rdp::rdpeusb::Pdu> pdus_of(const dvc::DvcMessages& msgs);

// The device channel's closed flag, shared by its processor and every handle.
struct ClosedFlag {
  std::atomic<bool> value{false};
};

struct UsbHandle {
  ServerEventSender sender;
  std::shared_ptr<UsbRouter> router;
  std::uint32_t channel_id = 0;
  std::uint32_t device_iface = 0;
  std::shared_ptr<const std::string> instance_id;
  std::shared_ptr<ClosedFlag> closed_flag;
  // From ADD_DEVICE: the device runs at high speed.
  bool high_speed = false;

  bool closed() const { return closed_flag && closed_flag->value.load(); }
  // A builder's failure (a request that cannot be encoded) fails the request; nothing is sent.
  using Builder =
      std::function<base::Result<dvc::DvcMessages>(std::uint32_t iface, std::uint32_t id)>;
  // The request procedure: register, build, send; `done` gets the reply, or the failure
  // ("URBDRC: server event loop gone", the closed text, a time-out), or the hresult failure
  // "<hresult_text> (hresult 0x…)" when the reply's HResult is not 0. `timeout` may be
  // kNoTimeout. Returns the request id.
  std::uint32_t request(std::string label, std::string hresult_text, Builder build,
                        std::chrono::milliseconds timeout, UrbWaiter done) const;
  // Withdraws a request still waiting and sends the client CANCEL_REQUEST for it; its `done`
  // is not called. False (and nothing sent) when it was already answered or failed.
  bool cancel(std::uint32_t id) const;
  // Blocking forms for the device's own thread.
  base::Result<UrbReply> request_sync(std::string label, std::string hresult_text, Builder build,
                                      std::chrono::milliseconds timeout) const;
  base::Result<base::Bytes> get_descriptor(std::uint8_t type, std::uint8_t index,
                                           std::uint16_t lang, std::uint32_t length,
                                           std::chrono::milliseconds timeout) const;
  base::Result<std::vector<PipeEntry>> select_configuration(
      base::ByteView config, std::chrono::milliseconds timeout) const;
};

}  // namespace tessel::usb
