#include "server/rdp/acceptor/finalization.hpp"

#include "common/base/log.hpp"

namespace tessel::acceptor {
namespace {

constexpr std::string_view kTarget = "tessel_acceptor::finalization";
namespace core = rdp::core;

// The server channel id the Granted Control PDU names, whatever the user channel is.
constexpr std::uint32_t kServerChannelId = 1002;

bool is_waiting(FinalizationState s) {
  return s == FinalizationState::WaitSynchronize || s == FinalizationState::WaitControlCooperate ||
         s == FinalizationState::WaitRequestControl || s == FinalizationState::WaitFontList;
}

}  // namespace

std::string_view state_name(FinalizationState s) {
  switch (s) {
    case FinalizationState::Consumed: return "Consumed";
    case FinalizationState::WaitSynchronize: return "WaitSynchronize";
    case FinalizationState::WaitControlCooperate: return "WaitControlCooperate";
    case FinalizationState::WaitRequestControl: return "WaitRequestControl";
    case FinalizationState::WaitFontList: return "WaitFontList";
    case FinalizationState::SendSynchronizeConfirm: return "SendSynchronizeConfirm";
    case FinalizationState::SendControlCooperateConfirm: return "SendControlCooperateConfirm";
    case FinalizationState::SendGrantedControlConfirm: return "SendGrantedControlConfirm";
    case FinalizationState::SendFontMap: return "SendFontMap";
    case FinalizationState::Finished: return "Finished";
  }
  return "Consumed";
}

PduHint FinalizationSequence::next_pdu_hint() const {
  switch (state_) {
    case FinalizationState::WaitSynchronize:
    case FinalizationState::WaitControlCooperate:
    case FinalizationState::WaitRequestControl: return PduHint::X224;
    case FinalizationState::WaitFontList: return PduHint::AnyRdp;
    default: return PduHint::None;
  }
}

base::Result<size_t> FinalizationSequence::step(base::ByteView input, base::ByteWriter& out) {
  // PDUs of other static channels are neither finalization PDUs nor held back here; the
  // session's channels were not started yet.
  if (is_waiting(state_)) {
    if (auto sdr = read_send_data_request(input); sdr && sdr->channel_id != io_channel_id_) {
      KX_DEBUG(kTarget, "Skipping non-io-channel PDU during finalization", kv("channel_id", sdr->channel_id));
      return size_t{0};
    }
  }
  auto state = std::exchange(state_, FinalizationState::Consumed);
  size_t before = out.size();
  auto send = [&](core::ShareDataPdu pdu, FinalizationState next) -> base::Result<size_t> {
    KX_DEBUG(kTarget, "Send", kv("message", core::share_data_pdu_name(pdu)));
    KX_TRY(write_share_data(out, user_channel_id_, io_channel_id_, std::move(pdu)));
    state_ = next;
    return out.size() - before;
  };
  switch (state) {
    case FinalizationState::WaitSynchronize:
    case FinalizationState::WaitControlCooperate: {
      auto msg = read_share_control(input);  // a decode failure is tolerated here
      KX_DEBUG(kTarget, "Received", kv("message", msg ? core::describe(*msg) : msg.error().to_string()));
      state_ = state == FinalizationState::WaitSynchronize ? FinalizationState::WaitControlCooperate
                                                           : FinalizationState::WaitRequestControl;
      return size_t{0};
    }
    case FinalizationState::WaitRequestControl: {
      auto msg = KX_TRY(read_share_control(input));
      KX_DEBUG(kTarget, "Received", kv("message", core::describe(msg)));
      state_ = FinalizationState::WaitFontList;
      return size_t{0};
    }
    case FinalizationState::WaitFontList: {
      auto msg = read_share_control(input);
      if (msg && core::share_data_as<core::FontListPdu>(*msg)) {
        KX_DEBUG(kTarget, "Received", kv("message", core::describe(*msg)));
        state_ = FinalizationState::SendSynchronizeConfirm;
        return size_t{0};
      }
      if (input_events_.size() >= kMaxBacklogPdus || backlog_bytes_ + input.size() > kMaxBacklogBytes)
        return general_error("too many PDUs before the client's Font List");
      input_events_.emplace_back(input.begin(), input.end());
      backlog_bytes_ += input.size();
      state_ = FinalizationState::WaitFontList;
      return size_t{0};
    }
    case FinalizationState::SendSynchronizeConfirm:
      return send(core::SynchronizePdu{1, 0}, FinalizationState::SendControlCooperateConfirm);
    case FinalizationState::SendControlCooperateConfirm:
      return send(core::ControlPdu{core::ControlAction::Cooperate, 0, 0}, FinalizationState::SendGrantedControlConfirm);
    case FinalizationState::SendGrantedControlConfirm:
      return send(core::ControlPdu{core::ControlAction::GrantedControl, user_channel_id_, kServerChannelId},
                  FinalizationState::SendFontMap);
    case FinalizationState::SendFontMap: return send(core::FontMapPdu{}, FinalizationState::Finished);
    case FinalizationState::Consumed:
    case FinalizationState::Finished: break;
  }
  return general_error("finalization stepped in a finished state");
}

}  // namespace tessel::acceptor
