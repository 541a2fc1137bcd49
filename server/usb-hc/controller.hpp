// QuorixUsbController: the user-space USB 2 host controller over the platform's host-controller
// interface. It answers the kernel's commands itself, walks endpoint rings on doorbells,
// handles endpoint-0 stages locally where it can, and raises every transfer that needs the
// real device to a C callback under a new token; bulk-IN endpoints that stream get read-ahead
// with a stall watchdog. All state is touched only on the interface's serial queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/bytes.hpp"
#include "server/platform/usb_host_controller.hpp"
#include "server/usb-hc/quorix_usb.h"

namespace quorix::usb_hc {

namespace hci = platform::usbhci;

// Where the "[usb2] " messages go (the platform log); tests and the self-test replace it.
using LogSink = std::function<void(const std::string&)>;
LogSink set_log_sink(LogSink sink);
void nslog(const std::string& line);

// One forwarded transfer.
struct QuorixPendingTransfer {
  const hci::Message* msg = nullptr;
  std::uint16_t endpoint_key = 0;
  std::shared_ptr<hci::EndpointStateMachine> ep;
};

// One read-ahead result: the bytes and the status the client reported.
struct StreamChunk {
  base::Bytes data;
  size_t offset = 0;  // bytes already handed to earlier transfers
  int status = hci::kStatusSuccess;
};

// Read-ahead state of one streaming bulk-IN endpoint.
struct QuorixBulkStream {
  std::uint32_t read_len = 0;
  std::int64_t in_flight = 0;
  std::uint64_t next_issue_seq = 0;
  std::uint64_t next_deliver_seq = 0;
  std::deque<StreamChunk> fifo;
  std::map<std::uint64_t, StreamChunk> reorder;
  const hci::Message* pending_head = nullptr;
  std::shared_ptr<hci::EndpointStateMachine> pending_ep;
  std::uint64_t last_progress_ns = 0;
};

struct QuorixPrefetchRead {
  std::uint16_t endpoint_key = 0;
  std::uint64_t seq = 0;
};

struct ControllerCallbacks {
  quorix_usb_control_in_cb control_in = nullptr;
  quorix_usb_control_out_cb control_out = nullptr;
  quorix_usb_bulk_cb bulk = nullptr;
  void* ctx = nullptr;
  int speed = hci::kSpeedFull;
  quorix_usb_cancel_cb cancel = nullptr;
};

class QuorixUsbController : public std::enable_shared_from_this<QuorixUsbController> {
 public:
  explicit QuorixUsbController(ControllerCallbacks cbs);
  ~QuorixUsbController();
  // Creates and starts the interface; the error code (or -1) on failure.
  int start();
  void stop();

  // From any thread.
  void complete_transfer_token(std::uint64_t token, base::Bytes data, bool has_data,
                               std::uint32_t len, int status);
  // Runs `fn` on the queue and waits for it (tests and the watchdog's checks).
  bool run_sync(std::function<void()> fn);

  // ---- queue-only (public for the tests that drive them through run_sync) ----
  void handle_command(const hci::Message& m);
  void handle_doorbell(std::uint32_t value);
  void walk_endpoint(std::uint16_t key);
  void check_stream_stalls();

  static std::uint16_t endpoint_key(std::uint32_t device, std::uint32_t endpoint) {
    return static_cast<std::uint16_t>(device * 256 + endpoint);
  }

  // Read-only views for tests (queue-only).
  std::int64_t prefetch_depth() const { return prefetch_depth_; }
  std::uint64_t stream_stall_ns() const { return stream_stall_ns_; }
  const std::map<std::uint16_t, QuorixBulkStream>& bulk_streams() const { return bulk_streams_; }
  size_t token_count() const { return token_map_.size(); }
  bool port_connected() const { return port_connected_; }
  bool has_watchdog() const { return watchdog_ != 0; }

 private:
  void handle_controller_command(const hci::Message& m, std::uint8_t type);
  void handle_port_command(const hci::Message& m, std::uint8_t type);
  void handle_device_command(const hci::Message& m, std::uint8_t type);
  void handle_endpoint_command(const hci::Message& m, std::uint8_t type);
  void maybe_connect_port();
  void forget_endpoint(std::uint16_t key);
  // A raised token nobody will complete now: the cancel callback hears of it.
  void cancel_token(std::uint64_t token);
  // Gives up the endpoint's forwarded transfer that is still out, if any.
  void drop_outstanding(std::uint16_t key);

  // transfers
  std::uint32_t process_transfer(const hci::Message& m, std::uint16_t key);
  bool is_forwarded_control_in(const hci::Message& m, std::uint16_t key) const;
  bool is_forwarded_control_out(const hci::Message& m, std::uint16_t key) const;
  static bool is_bulk(const hci::Message& m, std::uint16_t key);
  void raise_control_in(const hci::Message& m, std::uint16_t key);
  void raise_control_out(const hci::Message& m, std::uint16_t key);
  void raise_bulk(const hci::Message& m, std::uint16_t key);
  std::uint64_t register_pending(const hci::Message& m, std::uint16_t key);
  bool ring_head_outstanding(const hci::Message& m, std::uint16_t key) const;
  void observe_isoch(const hci::Message& m, std::uint16_t key);
  void finish_completion(std::uint64_t token, const base::Bytes* data, std::uint32_t len,
                         int status);

  // read-ahead
  void engage_stream(const hci::Message& m, std::uint16_t key,
                     const std::shared_ptr<hci::EndpointStateMachine>& ep);
  void top_up_prefetch(std::uint16_t key);
  bool serve_stream_head(const hci::Message& m, std::uint16_t key,
                         const std::shared_ptr<hci::EndpointStateMachine>& ep);
  void handle_prefetch_completion(const QuorixPrefetchRead& read, const base::Bytes* data,
                                  int status);
  bool deliver_stream_data(QuorixBulkStream& s, const hci::Message* msg, std::uint16_t key,
                           const std::shared_ptr<hci::EndpointStateMachine>& expected);
  void tear_down_stream(std::uint16_t key);
  void recover_stalled_stream(std::uint16_t key, std::uint64_t now);
  void start_stream_watchdog();

  ControllerCallbacks cbs_;
  std::mutex iface_mutex_;  // guards interface_ against stop() while a completion dispatches
  std::unique_ptr<hci::HostControllerInterface> interface_;
  bool port_connected_ = false;
  std::map<std::uint32_t, std::shared_ptr<hci::DeviceStateMachine>> devices_;
  std::map<std::uint16_t, std::shared_ptr<hci::EndpointStateMachine>> endpoints_;
  std::map<std::uint16_t, std::array<std::uint8_t, 8>> pending_setup_;
  std::map<std::uint16_t, base::Bytes> pending_out_data_;
  std::map<std::uint64_t, QuorixPendingTransfer> token_map_;
  std::map<std::uint16_t, std::uint64_t> pending_by_endpoint_;
  std::map<std::uint16_t, QuorixBulkStream> bulk_streams_;
  std::map<std::uint16_t, std::uint64_t> isoch_count_;
  std::map<std::uint16_t, std::uint64_t> isoch_last_ns_;
  std::map<std::uint64_t, QuorixPrefetchRead> prefetch_reads_;
  std::int64_t prefetch_depth_ = 4;
  std::uint64_t stream_stall_ns_ = 3'000'000'000ull;
  std::uint64_t watchdog_ = 0;
  std::uint64_t next_token_ = 0;
};

// The knob rules: depth 1..16 (no number counts as 0), stall milliseconds (negative 0).
std::int64_t parse_prefetch_depth(const std::optional<std::string>& v);
std::uint64_t parse_stream_stall_ns(const std::optional<std::string>& v);

}  // namespace quorix::usb_hc

// The C handle: owns a reference to the controller.
struct QuorixUsbControllerRef {
  std::shared_ptr<quorix::usb_hc::QuorixUsbController> controller;
};
