// FinalizationSequence: receives the client's Synchronize, Control and Font List PDUs, then
// sends the server's Synchronize, Control (Cooperate), Control (Granted Control) and Font Map.
// Other PDUs that arrive while it waits for the Font List (client input above all) are kept,
// in order, for the session to handle once it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "server/rdp/acceptor/sequence.hpp"

namespace tessel::acceptor {

enum class FinalizationState : std::uint8_t {
  Consumed,
  WaitSynchronize,
  WaitControlCooperate,
  WaitRequestControl,
  WaitFontList,
  SendSynchronizeConfirm,
  SendControlCooperateConfirm,
  SendGrantedControlConfirm,
  SendFontMap,
  Finished,
};
std::string_view state_name(FinalizationState s);

// Limits of the held-back PDUs; a client that sends more before its Font List is refused.
inline constexpr size_t kMaxBacklogPdus = 4096;
inline constexpr size_t kMaxBacklogBytes = 4 * 1024 * 1024;

class FinalizationSequence {
 public:
  FinalizationSequence(std::uint16_t user_channel_id, std::uint16_t io_channel_id)
      : user_channel_id_(user_channel_id), io_channel_id_(io_channel_id) {}

  base::Result<size_t> step(base::ByteView input, base::ByteWriter& out);
  PduHint next_pdu_hint() const;
  FinalizationState state() const { return state_; }
  bool finished() const { return state_ == FinalizationState::Finished; }
  std::vector<base::Bytes> take_input_events() { return std::move(input_events_); }
  const std::vector<base::Bytes>& input_events() const { return input_events_; }

 private:
  FinalizationState state_ = FinalizationState::WaitSynchronize;
  std::uint16_t user_channel_id_;
  std::uint16_t io_channel_id_;
  std::vector<base::Bytes> input_events_;
  size_t backlog_bytes_ = 0;
};

}  // namespace tessel::acceptor
