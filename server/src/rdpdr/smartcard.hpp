// The smart-card bridge: a loopback TCP listener for the machine's PC/SC reader driver, which
// asks it to power the card on or off, to transmit APDUs and to report whether a card is
// present. Each request becomes MS-RDPESC calls sent as device-control requests to the smart-card
// device the client announced on the "rdpdr" channel; the answers go back to the driver as a few
// bytes. One thread per served driver connection; each call blocks that thread until the client
// answers, the time limit passes or the bridge is stopped.
//
// Any local account can reach the port, so no peer holds a place for long: a connection waits
// without a thread until its first request (the acceptor polls it) and is closed when none
// comes within a few seconds; a request must arrive whole and its reply be taken within a few
// seconds; and at the cap of served connections the longest-idle one gives way to the next
// connection with a request, so the reader driver always gets in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/result.hpp"
#include "common/rdp/rdpdr/esc.hpp"
#include "server/src/rdpdr/io_handle.hpp"

namespace quorix::rdpdr::smartcard {

namespace esc = rdp::rdpdr::esc;

inline constexpr std::uint16_t kDefaultBridgePort = 40242;
// The largest APDU the driver may send (extended length plus headers).
inline constexpr std::uint32_t kMaxApdu = 65544;
// The most reader-driver connections the bridge serves at once (the driver keeps one).
inline constexpr std::size_t kMaxBridgeConnections = 4;
// The most serving threads at once: the connections served and those that gave way and are
// still finishing their request or their clean-up.
inline constexpr std::size_t kMaxBridgeThreads = 2 * kMaxBridgeConnections;
// The most connections waiting for their first request (they hold no thread).
inline constexpr std::size_t kMaxBridgeWaiting = 64;
// Give-way events closer together than this belong to one burst, which is logged once.
inline constexpr std::chrono::seconds kGiveWayBurstGap{10};
inline constexpr std::chrono::milliseconds kPresenceCacheAge{300};

// The bridge wire's opcodes.
inline constexpr std::uint8_t kPowerOn = 0x01;
inline constexpr std::uint8_t kPowerOff = 0x02;
inline constexpr std::uint8_t kTransmit = 0x03;
inline constexpr std::uint8_t kPresence = 0x04;

// The port from QUORIX_SCARD_PORT's value: a decimal u16 with an optional leading "+"; anything
// else (or no value) is the default port.
std::uint16_t bridge_port_from(const char* value);

// Nothing for return code 0, else "smart card {step}: SCARD error {name}".
base::Status scard_ok(std::uint32_t code, std::string_view step);

// The smart-card calls of one connection's device.
class ScardIo {
 public:
  ScardIo(DriveIo io, std::uint32_t device_id, std::shared_ptr<std::atomic<bool>> cancel)
      : io_(std::move(io)), device_id_(device_id), cancel_(std::move(cancel)) {}

  // One device-control round trip: the output buffer of the completion, or the failure.
  base::Result<base::Bytes> call(const esc::ScardCall& call, std::uint32_t code,
                                 std::uint32_t output_length) const;
  base::Result<esc::ScardContext> establish_context() const;
  base::Status release_context(const esc::ScardContext& context) const;
  base::Result<std::vector<std::string>> list_readers(const esc::ScardContext& context) const;
  base::Result<esc::ConnectReturn> connect(const esc::ScardContext& context,
                                           const std::string& reader) const;
  base::Result<std::vector<esc::ReaderStateCommonCall>> get_status_change(
      const esc::ScardContext& context, const std::vector<std::string>& readers,
      std::uint32_t timeout_ms) const;
  // The receive buffer of a Transmit with the card's protocol; `max_response` is the driver's M.
  base::Result<base::Bytes> transmit(const esc::ScardHandle& card, std::uint32_t protocol,
                                     base::ByteView apdu, std::uint32_t max_response) const;
  base::Status disconnect(const esc::ScardHandle& card, std::uint32_t disposition) const;

  std::uint64_t requests_sent() const { return io_.requests_sent(); }

 private:
  DriveIo io_;
  std::uint32_t device_id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

struct ConnectedCard {
  esc::ScardHandle handle;
  std::uint32_t protocol = 0;
};

// What one driver connection has established; it lives as long as the connection.
struct BridgeState {
  explicit BridgeState(ScardIo io) : io(std::move(io)) {}
  ScardIo io;
  std::optional<esc::ScardContext> context;
  std::optional<std::string> reader;
  std::optional<ConnectedCard> card;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> presence;
};

// How long a peer may keep one connection's place without moving.
struct BridgeLimits {
  // For the first byte of the next request (after the connection or the last reply).
  std::chrono::milliseconds idle{5000};
  // For the rest of a request once its first byte came, and for its reply to be taken.
  std::chrono::milliseconds request{3000};
};

// One connection's place among those the bridge serves, shared by its serving thread and the
// acceptor under the bridge's mutex. A place asked to give way no longer counts toward the cap:
// between requests its socket is shut down at once; with a request being served, or one already
// waiting on the socket, it ends after that request's reply.
struct BridgeSlot {
  std::mutex* mutex = nullptr;
  int fd = -1;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point last_active;  // the accept or the end of the last reply
  bool serving = false;
  bool leaving = false;  // gave way, or its loop ended
  bool shut = false;     // the acceptor shut its socket down
  // Called by the request loop when a request's first byte came (false: the place is gone and
  // the request is not served) and when its reply went out (false: end now).
  bool begin_request();
  bool end_request();
};

// The request loop over a connected socket. Ends normally when the driver goes away, sends
// something refused, stays silent past the idle limit or gives way (`slot`, may be null); with
// an error when a read or write fails or times out in the middle of a request.
base::Status serve_bridge(int fd, BridgeState& state, const BridgeLimits& limits = {},
                          BridgeSlot* slot = nullptr);
// The end of a connection: the card is disconnected (left in the reader) and the context
// released; failures are dropped.
void close_bridge_state(BridgeState& state);

// The listener. Destroying it stops accepting, ends every connection and cuts short any call
// in flight (their clean-up calls then fail at once without reaching the client).
class IfdBridge {
 public:
  // Binds 127.0.0.1:port (0 picks a free one) and starts listening; a failure is returned
  // (and logged as the listener having stopped).
  static base::Result<std::unique_ptr<IfdBridge>> start(DriveIo io, std::uint32_t device_id,
                                                        std::uint16_t port,
                                                        BridgeLimits limits = {});
  ~IfdBridge();
  IfdBridge(const IfdBridge&) = delete;
  IfdBridge& operator=(const IfdBridge&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  IfdBridge() = default;
  void accept_loop();
  // Starts the serving thread of a connection whose first request is waiting (the caller holds
  // the mutex).
  void seat(int fd);
  void reap_finished();
  // At the cap: the place that gives way to a newcomer (the caller holds the mutex).
  void make_room();
  void note_give_way(std::chrono::steady_clock::time_point now);

  struct Connection {
    BridgeSlot slot;
    std::thread thread;
    bool done = false;
  };
  std::optional<DriveIo> io_;
  std::uint32_t device_id_ = 0;
  std::uint16_t port_ = 0;
  BridgeLimits limits_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  // The current give-way burst: when the last one happened and how many it holds so far.
  std::optional<std::chrono::steady_clock::time_point> burst_last_;
  std::uint64_t burst_count_ = 0;
  std::thread acceptor_;
};

}  // namespace quorix::rdpdr::smartcard
