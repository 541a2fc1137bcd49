#include "common/rdp/core/debug_form.hpp"

#include <fmt/format.h>

namespace rdp::core {

namespace {

template <class T>
std::string opt(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

std::string hex_opt(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("0x{:X}", *v) : std::string("none");
}

std::string send_data(std::string_view name, const SendData& d) {
  return fmt::format(
      "{} {{ initiator: {}, channel_id: {}, priority: {}, segmentation: {}, user_data: {} bytes }}",
      name, d.initiator, d.channel_id, d.priority, d.segmentation, d.user_data.size());
}

}  // namespace

std::string debug_string(const ConnectionRequest& pdu) {
  std::string neg =
      pdu.negotiation
          ? fmt::format("{{ flags: 0x{:02X}, requested_protocols: {} }}", pdu.negotiation->flags,
                        security_protocol_to_string(pdu.negotiation->requested_protocols))
          : "none";
  return fmt::format(
      "ConnectionRequest {{ cookie: {}, routing_token: {}, negotiation: {}, correlation: {} }}",
      pdu.cookie ? fmt::format("{:?}", *pdu.cookie) : "none",
      pdu.routing_token ? fmt::format("{:?}", *pdu.routing_token) : "none", neg,
      pdu.correlation ? "present" : "none");
}

std::string debug_string(const ConnectionConfirm& pdu) {
  if (pdu.response)
    return fmt::format(
        "ConnectionConfirm {{ response: {{ flags: 0x{:02X}, selected_protocol: {} }} }}",
        pdu.response->flags, security_protocol_to_string(pdu.response->selected_protocol));
  if (pdu.failure)
    return fmt::format("ConnectionConfirm {{ failure: {{ code: {} }} }}",
                       pdu.failure->failure_code);
  return "ConnectionConfirm { }";
}

std::string debug_string(const McsDomainPdu& pdu) {
  struct Visitor {
    std::string operator()(const ErectDomainRequest& p) const {
      return fmt::format("ErectDomainRequest {{ sub_height: {}, sub_interval: {} }}", p.sub_height,
                         p.sub_interval);
    }
    std::string operator()(const DisconnectProviderUltimatum& p) const {
      return fmt::format("DisconnectProviderUltimatum {{ reason: {} }}",
                         disconnect_reason_name(p.reason));
    }
    std::string operator()(const AttachUserRequest&) const { return "AttachUserRequest"; }
    std::string operator()(const AttachUserConfirm& p) const {
      return fmt::format("AttachUserConfirm {{ result: {}, initiator: {} }}",
                         mcs_result_name(p.result), opt(p.initiator));
    }
    std::string operator()(const ChannelJoinRequest& p) const {
      return fmt::format("ChannelJoinRequest {{ initiator: {}, channel_id: {} }}", p.initiator,
                         p.channel_id);
    }
    std::string operator()(const ChannelJoinConfirm& p) const {
      return fmt::format(
          "ChannelJoinConfirm {{ result: {}, initiator: {}, requested: {}, channel_id: {} }}",
          mcs_result_name(p.result), p.initiator, p.requested, opt(p.channel_id));
    }
    std::string operator()(const SendDataRequest& p) const {
      return send_data("SendDataRequest", p);
    }
    std::string operator()(const SendDataIndication& p) const {
      return send_data("SendDataIndication", p);
    }
  };
  return std::visit(Visitor{}, pdu);
}

std::string debug_string(const ClientGccBlocks& b) {
  std::string out = "ClientGccBlocks {";
  if (b.core)
    out += fmt::format(
        " core: {{ version: 0x{:08X}, desktop: {}x{}, client_name: {:?}, keyboard_layout: 0x{:X}, "
        "client_build: {}, early_capability_flags: {}, server_selected_protocol: {} }},",
        b.core->version, b.core->desktop_width, b.core->desktop_height, b.core->client_name,
        b.core->keyboard_layout, b.core->client_build,
        b.core->early_capability_flags ? fmt::format("0x{:04X}", *b.core->early_capability_flags)
                                       : std::string("none"),
        hex_opt(b.core->server_selected_protocol));
  if (b.security)
    out +=
        fmt::format(" security: {{ encryption_methods: 0x{:X} }},", b.security->encryption_methods);
  if (b.network) {
    std::string names;
    for (const auto& c : b.network->channels)
      names += (names.empty() ? "" : ", ") + fmt::format("{:?}", c.name);
    out += fmt::format(" network: [{}],", names);
  }
  if (b.cluster) out += fmt::format(" cluster: {{ flags: 0x{:X} }},", b.cluster->flags);
  if (b.monitor) out += fmt::format(" monitors: {},", b.monitor->monitors.size());
  if (b.monitor_extended)
    out += fmt::format(" monitor_attributes: {},", b.monitor_extended->monitors.size());
  if (b.message_channel) out += " message_channel: present,";
  if (b.multitransport)
    out += fmt::format(" multitransport: {{ flags: 0x{:X} }},", b.multitransport->flags);
  if (!b.unknown.empty()) out += fmt::format(" unknown_blocks: {},", b.unknown.size());
  if (out.back() == ',') out.pop_back();
  return out + " }";
}

std::string debug_string(const ServerGccBlocks& b) {
  std::string out = "ServerGccBlocks {";
  if (b.core)
    out += fmt::format(
        " core: {{ version: 0x{:08X}, client_requested_protocols: {}, early_capability_flags: {} "
        "}},",
        b.core->version, hex_opt(b.core->client_requested_protocols),
        hex_opt(b.core->early_capability_flags));
  if (b.security)
    out += fmt::format(" security: {{ method: {}, level: {}, certificate: {} bytes }},",
                       b.security->encryption_method, b.security->encryption_level,
                       b.security->server_certificate.size());
  if (b.network)
    out += fmt::format(" network: {{ io_channel: {}, channels: {} }},", b.network->mcs_channel_id,
                       fmt::join(b.network->channel_ids, ", "));
  if (b.message_channel)
    out += fmt::format(" message_channel: {},", b.message_channel->mcs_channel_id);
  if (b.multitransport)
    out += fmt::format(" multitransport: {{ flags: 0x{:X} }},", b.multitransport->flags);
  if (!b.unknown.empty()) out += fmt::format(" unknown_blocks: {},", b.unknown.size());
  if (out.back() == ',') out.pop_back();
  return out + " }";
}

std::string debug_string(const ClientConnectInitial& pdu) {
  return fmt::format("ConnectInitial {{ target_max_channel_ids: {}, {} }}",
                     pdu.mcs.target_parameters.max_channel_ids, debug_string(pdu.gcc.blocks));
}

std::string debug_string(const ServerConnectResponse& pdu) {
  return fmt::format("ConnectResponse {{ result: {}, called_connect_id: {}, node_id: {}, {} }}",
                     mcs_result_name(pdu.mcs.result), pdu.mcs.called_connect_id, pdu.gcc.node_id,
                     debug_string(pdu.gcc.blocks));
}

std::string debug_string(const ClientInfoPdu& pdu) { return pdu.info.describe(); }

std::string debug_string(const LicensingPdu& pdu) {
  if (pdu.error)
    return fmt::format("LicensingPdu {{ error: {{ code: 0x{:X}, state_transition: {} }}{} }}",
                       pdu.error->error_code, pdu.error->state_transition,
                       pdu.is_valid_client() ? ", valid client" : "");
  return fmt::format("LicensingPdu {{ msg_type: 0x{:02X}, body: {} bytes }}", pdu.msg_type,
                     pdu.body.size());
}

std::string debug_string(const InitiateMultitransportRequest& pdu) {
  return fmt::format(
      "InitiateMultitransportRequest {{ request_id: {}, requested_protocol: {}, security_cookie: "
      "<16 bytes> }}",
      pdu.request_id, pdu.requested_protocol);
}

std::string debug_string(const InitiateMultitransportResponse& pdu) {
  return fmt::format("InitiateMultitransportResponse {{ request_id: {}, hr_response: 0x{:08X} }}",
                     pdu.request_id, pdu.hr_response);
}

std::string debug_string(const RttMeasureRequest& pdu) {
  return fmt::format("RttMeasureRequest {{ sequence_number: {}, request_type: 0x{:04X} }}",
                     pdu.sequence_number, pdu.request_type);
}

std::string debug_string(const RttMeasureResponse& pdu) {
  return fmt::format("RttMeasureResponse {{ sequence_number: {} }}", pdu.sequence_number);
}

}  // namespace rdp::core
