// The server side of the "rdpdr" set-up exchange, without I/O: the first message, the answer to
// each client message, and what the channel learnt from it (the announced devices, a device I/O
// completion for its waiter). The session's channel object owns one, adds the waiter table and
// hands the devices to its backend.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"
#include "common/rdp/rdpdr/pdu.hpp"

namespace rdp::rdpdr {

// One device of the client's list as the server passes it on.
struct AnnouncedDevice {
  std::string name;  // the preferred DOS name
  std::uint32_t device_type = 0;
  std::uint32_t device_id = 0;
  bool operator==(const AnnouncedDevice&) const = default;
};

// A device I/O completion: its ids and status, and every byte after the shared header (the
// 12-byte DR_DEVICE_IOCOMPLETION and the operation's fields) for the waiter to decode.
struct Completion {
  std::uint32_t completion_id = 0;
  NtStatus io_status = STATUS_SUCCESS;
  base::Bytes bytes;
};

struct NoEvent {};
using ServerEvent = std::variant<NoEvent, std::vector<AnnouncedDevice>, Completion>;

struct ServerStep {
  std::vector<SvcMessage> replies;
  ServerEvent event;
};

class ServerSequence {
 public:
  // The Server Announce Request (version 1.5, the current client id, 1 at first).
  base::Result<std::vector<SvcMessage>> start() const;
  // Answers one client message. A header, announce reply, client name, capability response or
  // device list that does not decode is an error (the session ends); an undecodable completion
  // and packets the server has no use for are dropped (NoEvent, no reply).
  base::Result<ServerStep> process(base::ByteView message);
  std::uint32_t client_id() const { return client_id_; }

 private:
  std::uint32_t client_id_ = 1;
};

// The server's capability request: the general set and the drive set (type 4, version 2).
CoreCapability server_capability_request();

// The pattern listing a directory: "\*" for "" and "\", dir + "*" when dir ends with "\",
// otherwise dir + "\*".
std::string query_pattern(std::string_view dir);

}  // namespace rdp::rdpdr
