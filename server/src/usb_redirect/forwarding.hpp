// The decisions of a device's presentation that do not need the host controller: checking the
// device descriptor, configuring the device's pipes, routing a transfer to its pipe and
// completing an IN transfer from the client's reply. The controller is reached only through
// Completer, so tests can watch each completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/rdp/server/usb_router.hpp"

namespace quorix::usb_redirect::detail {

// Descriptor and configuration requests during set-up, and SelectConfiguration.
inline constexpr std::chrono::milliseconds kSetupTimeout{5000};
// Bulk- and interrupt-IN transfers: none. A device leaves them pending while it has nothing to
// say (a keyboard, a token, a serial adapter); one ends with the data, a failure, the host's
// cancel, or the channel's close. The host keeps one transfer per endpoint out (a read-ahead
// stream its depth), and each one it gives up is cancelled, so a client that never answers
// cannot pile them up.
inline constexpr std::chrono::milliseconds kInTransferTimeout = tessel::usb::kNoTimeout;

// How a transfer's token is completed on the host controller.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual void ok(std::uint64_t token, const base::Bytes& data) const = 0;
  virtual void ok_len(std::uint64_t token, std::uint32_t n) const = 0;
  virtual void stall(std::uint64_t token) const = 0;
};

// The fetched device descriptor, or "URBDRC: malformed device descriptor" when it is shorter
// than 18 bytes or not a device descriptor.
base::Result<base::Bytes> checked_device_descriptor(base::Result<base::Bytes> d);

struct Pipes {
  std::map<std::uint8_t, std::uint32_t> by_endpoint;
  std::set<std::uint8_t> non_bulk;  // interrupt and other non-bulk endpoints
};
// Fetches the configuration descriptor and has the client select it; SelectConfiguration not
// completed within `select_timeout` fails with its own text.
base::Result<Pipes> configure(const tessel::usb::UsbHandle& h,
                              std::chrono::milliseconds fetch_timeout,
                              std::chrono::milliseconds select_timeout);

// The pipe for a transfer on `endpoint`; an unmapped endpoint stalls the token.
std::optional<std::uint32_t> pipe_for(const Completer& c, const Pipes& pipes, std::uint64_t token,
                                      std::uint8_t endpoint);

// Completes a bulk- or interrupt-IN transfer from the client's reply: the bytes received (an
// interrupt poll that found nothing is an empty success), or a stall for any failure.
void finish_in(const Completer& c, std::uint64_t token, std::uint8_t endpoint,
               std::uint32_t requested, bool interrupt,
               const base::Result<tessel::usb::UrbReply>& reply);

}  // namespace quorix::usb_redirect::detail
