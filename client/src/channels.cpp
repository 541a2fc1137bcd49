#include "client/src/channels.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/base/log.hpp"
#include "common/rdp/audin/audin.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

namespace kx_rdp::channels {
namespace {

namespace dyc = rdp::drdynvc;

constexpr std::string_view kTarget = "kx_rdp::channels";
// The creation status of a refused dynamic channel (a failure HRESULT).
constexpr std::uint32_t kCreationRefused = 0xC0000001;

base::Status push_client_pdu(const dyc::DrdynvcClientPdu& pdu, std::vector<rdp::SvcMessage>& out) {
  auto bytes = KX_TRY(dyc::encode_client_pdu(pdu));
  out.push_back(rdp::SvcMessage{std::move(bytes), rdp::core::kChannelFlagShowProtocol});
  return {};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> clamp_monitor_size(std::uint32_t width,
                                                           std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 200, 8192) & ~1u;
  height = std::clamp<std::uint32_t>(height, 200, 8192);
  return {width, height};
}

std::uint32_t DrdynvcClient::channel_options() const {
  return rdp::core::kChannelOptionInitialized | rdp::core::kChannelOptionEncryptRdp |
         rdp::core::kChannelOptionCompressRdp;
}

base::Result<std::vector<rdp::SvcMessage>> DrdynvcClient::process(base::ByteView payload) {
  std::vector<rdp::SvcMessage> out;
  auto pdu = KX_TRY(dyc::decode_server_pdu(payload));
  if (auto* caps = std::get_if<dyc::CapabilitiesRequestPdu>(&pdu)) {
    dyc::CapabilitiesResponsePdu rsp;
    rsp.version = std::min(caps->version, dyc::CapsVersion::V3);
    KX_TRY(push_client_pdu(rsp, out));
    return out;
  }
  if (auto* create = std::get_if<dyc::CreateRequestPdu>(&pdu)) {
    dyc::CreateResponsePdu rsp;
    rsp.channel_id = create->channel_id;
    if (create->channel_name == rdp::disp::kChannelName && !open_.count(create->channel_id)) {
      open_[create->channel_id] = Open{create->channel_name, {}, 0};
      disp_ = DisplayControlState{create->channel_id, std::nullopt};
      KX_DEBUG(kTarget, "dynamic channel opened", kv("name", create->channel_name),
               kv("id", create->channel_id));
    } else if (mic_enabled_ && create->channel_name == rdp::audin::kChannelName && !mic_channel_ &&
               !open_.count(create->channel_id)) {
      open_[create->channel_id] = Open{create->channel_name, {}, 0};
      mic_channel_ = create->channel_id;
      mic_ = mic::Capture{};
      KX_DEBUG(kTarget, "dynamic channel opened", kv("name", create->channel_name),
               kv("id", create->channel_id));
    } else if (gfx_ && create->channel_name == rdp::egfx::kChannelName && !gfx_->channel_id() &&
               !open_.count(create->channel_id)) {
      open_[create->channel_id] = Open{create->channel_name, {}, 0};
      KX_DEBUG(kTarget, "dynamic channel opened", kv("name", create->channel_name),
               kv("id", create->channel_id));
      KX_TRY(push_client_pdu(rsp, out));
      // The capabilities advertise follows the create response at once.
      auto advertise = KX_TRY(gfx_->start(create->channel_id));
      for (const auto& m : advertise)
        KX_TRY(
            dyc::encode_dvc_bytes(create->channel_id, m, rdp::core::kChannelFlagShowProtocol, out));
      return out;
    } else {
      rsp.creation_status.value = kCreationRefused;
      KX_DEBUG(kTarget, "dynamic channel refused", kv("name", create->channel_name),
               kv("id", create->channel_id));
    }
    KX_TRY(push_client_pdu(rsp, out));
    return out;
  }
  if (auto* close = std::get_if<dyc::ClosePdu>(&pdu)) {
    if (open_.erase(close->channel_id) > 0) {
      if (disp_.channel_id == close->channel_id) disp_ = {};
      if (gfx_ && gfx_->channel_id() == close->channel_id) gfx_->close();
      if (mic_channel_ == close->channel_id) {
        mic_.close();
        mic_channel_.reset();
      }
      dyc::ClosePdu rsp;
      rsp.channel_id = close->channel_id;
      KX_TRY(push_client_pdu(rsp, out));
    }
    return out;
  }
  if (auto* data = std::get_if<dyc::DrdynvcDataPdu>(&pdu)) {
    std::uint32_t id = std::visit([](const auto& d) { return d.channel_id; }, *data);
    auto it = open_.find(id);
    if (it == open_.end()) return base::Error::msg("{} {}", kNoSuchDvc, id);
    Open& ch = it->second;
    if (auto* first = std::get_if<dyc::DataFirstPdu>(&*data)) {
      if (first->length > kMaxDvcMessageSize)
        return base::Error::msg("dynamic channel {}: message of {} bytes is above the limit",
                                ch.name, first->length);
      if (first->data.size() >= first->length) {
        ch.expected = 0;
        ch.partial.clear();
        KX_TRY(deliver(id, ch, first->data, out));
        return out;
      }
      ch.expected = first->length;
      ch.partial = first->data;
      return out;
    }
    const auto& d = std::get<dyc::DataPdu>(*data);
    if (ch.expected == 0) {
      KX_TRY(deliver(id, ch, d.data, out));
      return out;
    }
    if (ch.partial.size() + d.data.size() > ch.expected) {
      ch.expected = 0;
      ch.partial.clear();
      return base::Error::msg("dynamic channel {}: data beyond the announced length", ch.name);
    }
    ch.partial.insert(ch.partial.end(), d.data.begin(), d.data.end());
    if (ch.partial.size() == ch.expected) {
      base::Bytes whole = std::move(ch.partial);
      ch.partial.clear();
      ch.expected = 0;
      KX_TRY(deliver(id, ch, whole, out));
    }
    return out;
  }
  // Soft-Sync requests only follow a multitransport offer, which this client never accepts.
  return out;
}

base::Status DrdynvcClient::deliver(std::uint32_t id, Open& ch, base::ByteView message,
                                    std::vector<rdp::SvcMessage>& out) {
  if (mic_channel_ == id) {
    // A malformed audio-input message concerns the microphone only.
    auto replies = mic_.process(message);
    if (!replies) {
      KX_WARN(kTarget, "audio-input message refused", kv("error", replies.error().to_string()));
      return {};
    }
    for (const auto& r : *replies)
      KX_TRY(dyc::encode_dvc_bytes(id, r, rdp::core::kChannelFlagShowProtocol, out));
    return {};
  }
  if (gfx_ && gfx_->channel_id() == id) {
    auto replies = KX_TRY(gfx_->process(id, message));
    for (const auto& r : replies)
      KX_TRY(dyc::encode_dvc_bytes(id, r, rdp::core::kChannelFlagShowProtocol, out));
    return {};
  }
  if (ch.name != rdp::disp::kChannelName) return {};
  if (message.size() >= 4 && message[0] == rdp::disp::DISPLAYCONTROL_PDU_TYPE_CAPS &&
      message[1] == 0 && message[2] == 0 && message[3] == 0) {
    auto caps = KX_TRY(rdp::disp::decode_caps(message));
    KX_DEBUG(kTarget, "display control capabilities", kv("id", id),
             kv("max_monitors", caps.max_num_monitors));
    disp_.caps = caps;
  }
  return {};
}

base::Result<std::vector<rdp::SvcMessage>> DrdynvcClient::mic_feed(base::ByteView bytes) {
  std::vector<rdp::SvcMessage> out;
  if (!mic_channel_) return out;
  for (const auto& m : mic_.feed(bytes))
    KX_TRY(dyc::encode_dvc_bytes(*mic_channel_, m, rdp::core::kChannelFlagShowProtocol, out));
  return out;
}

base::Result<std::vector<rdp::SvcMessage>> DrdynvcClient::monitor_layout(
    std::uint16_t width, std::uint16_t height) const {
  if (!disp_.usable()) return base::Error("display control channel is not open");
  auto [w, h] = clamp_monitor_size(width, height);
  rdp::disp::MonitorLayoutPdu layout;
  rdp::disp::MonitorLayoutEntry m;
  m.flags = rdp::disp::DISPLAYCONTROL_MONITOR_PRIMARY;
  m.width = w;
  m.height = h;
  layout.monitors.push_back(m);
  std::vector<rdp::SvcMessage> out;
  KX_TRY(dyc::encode_dvc_bytes(*disp_.channel_id, rdp::disp::encode_monitor_layout(layout),
                               rdp::core::kChannelFlagShowProtocol, out));
  return out;
}

std::vector<std::string> DrdynvcClient::open_channels() const {
  std::vector<std::string> names;
  for (const auto& [id, ch] : open_) names.push_back(ch.name);
  return names;
}

}  // namespace kx_rdp::channels
