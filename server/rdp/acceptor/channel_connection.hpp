// ChannelConnectionSequence: answers the client's MCS Erect Domain, Attach User and Channel
// Join requests during the channel connection phase.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "server/rdp/acceptor/sequence.hpp"

namespace tessel::acceptor {

enum class ChannelConnectionState : std::uint8_t {
  Consumed,
  WaitErectDomainRequest,
  WaitAttachUserRequest,
  SendAttachUserConfirm,
  WaitChannelJoinRequest,
  SendChannelJoinConfirm,
  AllJoined,
};
std::string_view state_name(ChannelConnectionState s);

class ChannelConnectionSequence {
 public:
  // The client must join the user channel, the I/O channel and every id in `channel_ids`.
  ChannelConnectionSequence(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                            const std::vector<std::uint16_t>& channel_ids);
  // The client announced skip-channel-join: no join requests are expected.
  static ChannelConnectionSequence skip_channel_join(std::uint16_t user_channel_id);

  // Feeds one PDU (or none, in the sending states) and appends any reply to `out`. Returns the
  // number of bytes appended (0 for nothing).
  base::Result<size_t> step(base::ByteView input, base::ByteWriter& out);
  PduHint next_pdu_hint() const;
  ChannelConnectionState state() const { return state_; }
  bool all_joined() const { return state_ == ChannelConnectionState::AllJoined; }
  const std::set<std::uint16_t>& remaining() const { return remaining_; }

 private:
  explicit ChannelConnectionSequence(std::uint16_t user_channel_id) : user_channel_id_(user_channel_id) {}

  ChannelConnectionState state_ = ChannelConnectionState::WaitErectDomainRequest;
  std::uint16_t user_channel_id_;
  std::optional<std::set<std::uint16_t>> channel_ids_;
  std::set<std::uint16_t> remaining_;
  std::uint16_t joining_ = 0;
};

}  // namespace tessel::acceptor
