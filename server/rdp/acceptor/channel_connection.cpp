#include "server/rdp/acceptor/channel_connection.hpp"

#include <fmt/ranges.h>

#include "common/base/log.hpp"
#include "common/rdp/core/framing.hpp"

namespace tessel::acceptor {
namespace {

constexpr std::string_view kTarget = "tessel_acceptor::channel_connection";
namespace core = rdp::core;

// The DomainMCSPDU choice index of an Erect Domain Request.
constexpr std::uint8_t kErectDomainRequestChoice = 1;

template <class T>
base::Result<T> expect_mcs(base::ByteView input) {
  auto pdu = KX_TRY(read_mcs(input));
  if (auto* p = std::get_if<T>(&pdu)) return *p;
  return decode_error(base::Error::msg("unexpected {}", core::mcs_pdu_name(pdu)));
}

}  // namespace

std::string_view state_name(ChannelConnectionState s) {
  switch (s) {
    case ChannelConnectionState::Consumed: return "Consumed";
    case ChannelConnectionState::WaitErectDomainRequest: return "WaitErectDomainRequest";
    case ChannelConnectionState::WaitAttachUserRequest: return "WaitAttachUserRequest";
    case ChannelConnectionState::SendAttachUserConfirm: return "SendAttachUserConfirm";
    case ChannelConnectionState::WaitChannelJoinRequest: return "WaitChannelJoinRequest";
    case ChannelConnectionState::SendChannelJoinConfirm: return "SendChannelJoinConfirm";
    case ChannelConnectionState::AllJoined: return "AllJoined";
  }
  return "Consumed";
}

ChannelConnectionSequence::ChannelConnectionSequence(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                                                     const std::vector<std::uint16_t>& channel_ids)
    : user_channel_id_(user_channel_id) {
  std::set<std::uint16_t> ids(channel_ids.begin(), channel_ids.end());
  ids.insert(user_channel_id);
  ids.insert(io_channel_id);
  channel_ids_ = std::move(ids);
}

ChannelConnectionSequence ChannelConnectionSequence::skip_channel_join(std::uint16_t user_channel_id) {
  return ChannelConnectionSequence(user_channel_id);
}

PduHint ChannelConnectionSequence::next_pdu_hint() const {
  switch (state_) {
    case ChannelConnectionState::WaitErectDomainRequest:
    case ChannelConnectionState::WaitAttachUserRequest:
    case ChannelConnectionState::WaitChannelJoinRequest: return PduHint::X224;
    default: return PduHint::None;
  }
}

base::Result<size_t> ChannelConnectionSequence::step(base::ByteView input, base::ByteWriter& out) {
  auto state = std::exchange(state_, ChannelConnectionState::Consumed);
  size_t before = out.size();
  switch (state) {
    case ChannelConnectionState::WaitErectDomainRequest: {
      // Its contents are not used, so a request whose integers some clients write with zero
      // length octets is taken as long as it is an Erect Domain Request.
      auto req = expect_mcs<core::ErectDomainRequest>(input);
      if (!req) {
        auto payload = core::decode_x224_data(input);
        if (!payload || payload->empty() || ((*payload)[0] >> 2) != kErectDomainRequestChoice) return req.error();
      }
      KX_DEBUG(kTarget, "Received", kv("message", "MCS Erect Domain Request"));
      state_ = ChannelConnectionState::WaitAttachUserRequest;
      return size_t{0};
    }
    case ChannelConnectionState::WaitAttachUserRequest: {
      auto req = KX_TRY(expect_mcs<core::AttachUserRequest>(input));
      KX_DEBUG(kTarget, "Received", kv("message", core::mcs_pdu_name(core::McsDomainPdu(req))));
      state_ = ChannelConnectionState::SendAttachUserConfirm;
      return size_t{0};
    }
    case ChannelConnectionState::SendAttachUserConfirm: {
      core::AttachUserConfirm confirm;
      confirm.result = 0;
      confirm.initiator = user_channel_id_;
      KX_DEBUG(kTarget, "Send", kv("message", "MCS Attach User Confirm"), kv("initiator", user_channel_id_));
      KX_TRY(write_mcs(out, core::McsDomainPdu(confirm)));
      if (channel_ids_) {
        remaining_ = std::move(*channel_ids_);
        channel_ids_.reset();
        state_ = ChannelConnectionState::WaitChannelJoinRequest;
      } else {
        state_ = ChannelConnectionState::AllJoined;
      }
      return out.size() - before;
    }
    case ChannelConnectionState::WaitChannelJoinRequest: {
      auto req = KX_TRY(expect_mcs<core::ChannelJoinRequest>(input));
      KX_DEBUG(kTarget, "Received", kv("message", "MCS Channel Join Request"), kv("channel_id", req.channel_id));
      if (remaining_.erase(req.channel_id) == 0) {
        return reason_error("ChannelJoinConfirm",
                            fmt::format("unexpected channel_id in MCS Channel Join Request: got {}, expected one of: {{{}}}",
                                        req.channel_id, fmt::join(remaining_, ", ")));
      }
      joining_ = req.channel_id;
      state_ = ChannelConnectionState::SendChannelJoinConfirm;
      return size_t{0};
    }
    case ChannelConnectionState::SendChannelJoinConfirm: {
      core::ChannelJoinConfirm confirm;
      confirm.result = 0;
      confirm.initiator = user_channel_id_;
      confirm.requested = joining_;
      confirm.channel_id = joining_;
      KX_DEBUG(kTarget, "Send", kv("message", "MCS Channel Join Confirm"), kv("channel_id", joining_));
      KX_TRY(write_mcs(out, core::McsDomainPdu(confirm)));
      state_ = remaining_.empty() ? ChannelConnectionState::AllJoined : ChannelConnectionState::WaitChannelJoinRequest;
      return out.size() - before;
    }
    case ChannelConnectionState::Consumed:
    case ChannelConnectionState::AllJoined: break;
  }
  return general_error("channel connection stepped in a finished state");
}

}  // namespace tessel::acceptor
