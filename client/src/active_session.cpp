#include "client/src/active_session.hpp"

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/rdp/core/security_header.hpp"
#include "common/rdp/core/share.hpp"

namespace kx_rdp {
namespace {

namespace core = rdp::core;
constexpr std::string_view kTarget = "kx_rdp::session";

}  // namespace

std::string error_info_text(std::uint32_t error_info) {
  switch (error_info) {
    case 0x00000001:
      return "the disconnection was initiated by an administrative tool on the server";
    case 0x00000002:
      return "the disconnection was due to a forced logoff initiated by an administrative tool "
             "on the server";
    case 0x00000003:
      return "the idle session limit timer on the server has elapsed";
    case 0x00000004:
      return "the active session limit timer on the server has elapsed";
    case 0x00000005:
      return "another user connected to the server, forcing the disconnection of the current "
             "connection";
    case 0x00000006:
      return "the server ran out of available memory resources";
    case 0x00000007:
      return "the server denied the connection";
    case 0x00000009:
      return "the user cannot connect to the server due to insufficient access privileges";
    case 0x0000000A:
      return "the server does not accept saved user credentials";
    case 0x0000000B:
      return "the disconnection was initiated by the user logging off their session on the server";
    case 0x0000000C:
      return "the disconnection was initiated by the user logging off their session";
    default:
      return fmt::format("error info 0x{:08X}", error_info);
  }
}

std::string ActiveSession::disconnect_reason(std::uint8_t ultimatum_reason) const {
  if (error_info_ != 0) return fmt::format("Other({})", error_info_text(error_info_));
  if (ultimatum_reason == static_cast<std::uint8_t>(core::DisconnectReason::UserRequested))
    return "UserInitiated";
  if (ultimatum_reason == static_cast<std::uint8_t>(core::DisconnectReason::ProviderInitiated))
    return "ServerInitiated";
  return fmt::format("Other({})", core::disconnect_reason_name(ultimatum_reason));
}

base::Result<std::vector<SessionOutput>> ActiveSession::process(core::FrameKind kind,
                                                                base::ByteView pdu) {
  std::vector<SessionOutput> out;
  // Fast-path output carries graphics and pointer updates.
  if (kind != core::FrameKind::Tpkt) {
    graphics_out_.clear();
    KX_TRY(graphics_outputs(graphics_.fastpath(pdu, graphics_out_), out));
    return out;
  }
  // An X.224 Disconnect Request ends the connection like an ultimatum from the server.
  if (pdu.size() >= 6 && (pdu[5] & 0xF0) == core::kX224DisconnectRequest) {
    out.push_back({SessionOutput::GracefulDisconnect{
        disconnect_reason(static_cast<std::uint8_t>(core::DisconnectReason::ProviderInitiated))}});
    return out;
  }
  auto mcs = KX_TRY(core::decode_mcs_frame(pdu));
  if (auto* u = std::get_if<core::DisconnectProviderUltimatum>(&mcs)) {
    out.push_back({SessionOutput::GracefulDisconnect{disconnect_reason(u->reason)}});
    return out;
  }
  auto* sdi = std::get_if<core::SendDataIndication>(&mcs);
  if (!sdi) {
    KX_DEBUG(kTarget, "MCS PDU ignored", kv("pdu", core::mcs_pdu_name(mcs)));
    return out;
  }
  if (sdi->channel_id == r_.io_channel_id) {
    KX_TRY(process_share(sdi->user_data, out));
  } else {
    KX_TRY(process_channel(sdi->channel_id, sdi->user_data, out));
  }
  return out;
}

base::Status ActiveSession::process_share(base::ByteView data, std::vector<SessionOutput>& out) {
  // Licensing and auto-detect PDUs lead with a security header rather than a share header.
  if (!looks_like_share_control(data)) return {};
  auto m = KX_TRY(core::decode_share_control(data));
  if (std::holds_alternative<core::DeactivateAllPdu>(m.pdu)) {
    out.push_back({SessionOutput::DeactivateAll{}});
    return {};
  }
  if (auto* e = core::share_data_as<core::SetErrorInfoPdu>(m)) {
    error_info_ = e->error_info;
    KX_INFO(kTarget, "server set error info", kv("error_info", e->error_info),
            kv("text", error_info_text(e->error_info)));
    return {};
  }
  if (auto* u = core::share_data_as<core::UnknownShareDataPdu>(m)) {
    auto g = core::slow_path_graphics(u->pdu_type2, u->data);
    if (g && *g) {
      graphics_out_.clear();
      return graphics_outputs(graphics_.update((*g)->code, (*g)->data, graphics_out_), out);
    }
  }
  KX_DEBUG(kTarget, "share PDU consumed", kv("pdu", core::describe(m)));
  return {};
}

// A graphics or pointer update that does not decode (its PDU structure, a pointer cache index
// past the announced size) is a processing failure of the PDU, which ends the session. Picture
// data a codec refuses is not: that part of the desktop image stays as it was (real servers
// send such rectangles now and then) and the session goes on. What was decoded before the
// failure is still reported.
base::Status ActiveSession::graphics_outputs(base::Status st, std::vector<SessionOutput>& out) {
  for (auto& g : graphics_out_) out.push_back({SessionOutput::Graphics{std::move(g)}});
  graphics_out_.clear();
  if (!st && st.error().code() == graphics::kPictureRefused) {
    KX_WARN(kTarget, "picture data not decoded", kv("error", st.error().to_string()));
    return {};
  }
  return st;
}

base::Status ActiveSession::process_channel(std::uint16_t channel_id, base::ByteView data,
                                            std::vector<SessionOutput>& out) {
  auto replies = r_.channels.process_chunk(channel_id, data);
  if (!replies) {
    if (replies.error().code() == kChannelOnlyFailure) {
      KX_WARN(kTarget, "static channel message refused", kv("channel_id", channel_id),
              kv("error", replies.error().to_string()));
      return {};
    }
    return std::move(replies).take_error();
  }
  if (!*replies) {
    KX_DEBUG(kTarget, "data on a channel without processor", kv("channel_id", channel_id));
    return {};
  }
  if ((*replies)->empty()) return {};
  base::ByteWriter w;
  KX_TRY(core::encode_svc_messages(**replies, r_.user_channel_id, channel_id, false, w,
                                   r_.svc_chunk_size));
  out.push_back({SessionOutput::Response{w.take()}});
  return {};
}

base::Result<std::optional<base::Bytes>> ActiveSession::encode_channel(
    std::optional<std::uint16_t> channel_id, std::span<const rdp::SvcMessage> messages) {
  if (!channel_id) return std::optional<base::Bytes>{};
  base::ByteWriter w;
  KX_TRY(core::encode_svc_messages(messages, r_.user_channel_id, *channel_id, false, w,
                                   r_.svc_chunk_size));
  return std::optional<base::Bytes>(w.take());
}

base::Result<base::Bytes> ActiveSession::encode_input(
    std::span<const core::FastPathInputEvent> events) {
  if (r_.fastpath_input) return core::encode_fastpath_input(events);
  // The same events as a slow-path Input PDU for a server without fast-path input.
  core::InputPdu pdu;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<core::FastPathScancodeEvent>(&e)) {
      std::uint16_t flags = 0;
      if (k->flags & core::kFpKbdFlagsRelease) flags |= core::kKbdFlagsRelease;
      if (k->flags & core::kFpKbdFlagsExtended) flags |= core::kKbdFlagsExtended;
      pdu.events.emplace_back(core::KeyboardEvent{0, flags, k->key_code});
    } else if (const auto* m = std::get_if<core::FastPathMouseEvent>(&e)) {
      pdu.events.emplace_back(core::MouseEvent{0, m->pointer_flags, m->x, m->y});
    }
  }
  auto msg = core::make_share_data(r_.user_channel_id, r_.share_id, std::move(pdu));
  return core::encode_share_control_frame(msg, r_.user_channel_id, r_.io_channel_id, false);
}

base::Result<std::optional<base::Bytes>> ActiveSession::encode_resize(std::uint16_t width,
                                                                      std::uint16_t height) {
  auto* dyn = drdynvc();
  if (!dyn || !dyn->display_control().usable()) return std::optional<base::Bytes>{};
  auto id = r_.channels.channel_id_of<channels::DrdynvcClient>();
  if (!id) return std::optional<base::Bytes>{};
  auto messages = KX_TRY(dyn->monitor_layout(width, height));
  base::ByteWriter w;
  KX_TRY(core::encode_svc_messages(messages, r_.user_channel_id, *id, false, w, r_.svc_chunk_size));
  return std::optional<base::Bytes>(w.take());
}

std::vector<SessionOutput> ActiveSession::move_pointer(std::uint16_t x, std::uint16_t y) {
  std::vector<SessionOutput> out;
  graphics_out_.clear();
  graphics_.move_pointer(x, y, graphics_out_);
  (void)graphics_outputs({}, out);
  return out;
}

base::Bytes ActiveSession::encode_leave() {
  base::ByteWriter w;
  (void)core::encode_mcs_frame(w, core::DisconnectProviderUltimatum{static_cast<std::uint8_t>(
                                      core::DisconnectReason::UserRequested)});
  return w.take();
}

}  // namespace kx_rdp
