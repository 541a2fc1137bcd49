#include "server/rdp/acceptor/connection.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/base/log.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/x224.hpp"

namespace tessel::acceptor {
namespace {

constexpr std::string_view kTarget = "tessel_acceptor::connection";
namespace core = rdp::core;

[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "fatal: acceptor: %s\n", what);
  std::abort();
}

std::string size_text(DesktopSize s) { return fmt::format("{}x{}", s.width, s.height); }

bool needs_credssp(std::uint32_t protocol) {
  return protocol & (core::kProtocolHybrid | core::kProtocolHybridEx);
}

}  // namespace

std::string_view state_name(AcceptorStateKind k) {
  switch (k) {
    case AcceptorStateKind::Consumed: return "Consumed";
    case AcceptorStateKind::InitiationWaitRequest: return "InitiationWaitRequest";
    case AcceptorStateKind::InitiationSendConfirm: return "InitiationSendConfirm";
    case AcceptorStateKind::SecurityUpgrade: return "SecurityUpgrade";
    case AcceptorStateKind::Credssp: return "Credssp";
    case AcceptorStateKind::BasicSettingsWaitInitial: return "BasicSettingsWaitInitial";
    case AcceptorStateKind::BasicSettingsSendResponse: return "BasicSettingsSendResponse";
    case AcceptorStateKind::ChannelConnection: return "ChannelConnection";
    case AcceptorStateKind::RdpSecurityCommencement: return "RdpSecurityCommencement";
    case AcceptorStateKind::SecureSettingsExchange: return "SecureSettingsExchange";
    case AcceptorStateKind::LicensingExchange: return "LicensingExchange";
    case AcceptorStateKind::CapabilitiesSendServer: return "CapabilitiesSendServer";
    case AcceptorStateKind::MonitorLayoutSend: return "MonitorLayoutSend";
    case AcceptorStateKind::CapabilitiesWaitConfirm: return "CapabilitiesWaitConfirm";
    case AcceptorStateKind::ConnectionFinalization: return "ConnectionFinalization";
    case AcceptorStateKind::Accepted: return "Connected";
  }
  return "Consumed";
}

Acceptor::Acceptor(std::uint32_t security, DesktopSize desktop_size,
                   std::vector<core::CapabilitySet> server_capabilities, std::optional<Credentials> creds,
                   std::optional<DesktopSize> max_desktop_size)
    : security_(security),
      desktop_size_(desktop_size),
      max_desktop_size_(max_desktop_size),
      server_capabilities_(std::move(server_capabilities)),
      creds_(std::move(creds)) {}

void Acceptor::attach_static_channel(std::unique_ptr<core::SvcProcessor> processor) {
  const core::SvcProcessor& concrete = *processor;
  std::type_index type(typeid(concrete));
  if (!static_channels_.contains_type(type) && static_channels_.size() >= kMaxStaticChannels) {
    KX_WARN(kTarget, "Static channel limit reached", kv("max_channels", kMaxStaticChannels));
    return;
  }
  if (auto owner = static_channels_.type_of_name(processor->channel_name()); owner && *owner != type) {
    KX_WARN(kTarget, "Static channel name is already registered", kv("channel_name", processor->channel_name()));
    return;
  }
  static_channels_.insert(std::move(processor));
}

PduHint Acceptor::next_pdu_hint() const {
  switch (state_.kind) {
    case AcceptorStateKind::InitiationWaitRequest:
    case AcceptorStateKind::BasicSettingsWaitInitial:
    case AcceptorStateKind::SecureSettingsExchange:
    case AcceptorStateKind::CapabilitiesWaitConfirm: return PduHint::X224;
    case AcceptorStateKind::ChannelConnection:
      return state_.connection ? state_.connection->next_pdu_hint() : PduHint::None;
    case AcceptorStateKind::ConnectionFinalization:
      return state_.finalization ? state_.finalization->next_pdu_hint() : PduHint::None;
    default: return PduHint::None;
  }
}

std::optional<std::uint32_t> Acceptor::reached_security_upgrade() const {
  if (state_.kind != AcceptorStateKind::SecurityUpgrade) return std::nullopt;
  return state_.protocol;
}

void Acceptor::mark_security_upgrade_as_done() {
  if (state_.kind != AcceptorStateKind::SecurityUpgrade) programming_error("security upgrade marked done out of order");
  base::Bytes scratch;
  base::ByteWriter w(scratch);
  (void)step({}, w);
}

void Acceptor::mark_credssp_as_done() {
  if (state_.kind != AcceptorStateKind::Credssp) programming_error("CredSSP marked done out of order");
  base::Bytes scratch;
  base::ByteWriter w(scratch);
  (void)step({}, w);
}

base::Result<size_t> Acceptor::step(base::ByteView input, base::ByteWriter& out) {
  if (state_.kind == AcceptorStateKind::Consumed || state_.kind == AcceptorStateKind::Accepted)
    programming_error("stepped in a finished state");
  State st = std::move(state_);
  state_ = State{};
  state_.kind = AcceptorStateKind::Consumed;
  size_t before = out.size();
  auto r = step_state(st, input, out);
  if (!r) return r;  // the acceptor stays Consumed
  state_ = std::move(st);
  size_t written = out.size() - before;
  return written;
}

base::Result<size_t> Acceptor::step_state(State& st, base::ByteView input, base::ByteWriter& out) {
  switch (st.kind) {
    case AcceptorStateKind::InitiationWaitRequest: {
      auto req = core::ConnectionRequest::decode(input);
      if (!req) return decode_error(std::move(req).take_error());
      st.requested_protocol = req->negotiation ? req->negotiation->requested_protocols : 0;
      KX_DEBUG(kTarget, "Received", kv("message", "X.224 Connection Request"),
               kv("requested_protocols", core::security_protocol_to_string(st.requested_protocol)));
      st.kind = AcceptorStateKind::InitiationSendConfirm;
      return size_t{0};
    }
    case AcceptorStateKind::InitiationSendConfirm: return send_confirm(st, out);
    case AcceptorStateKind::SecurityUpgrade:
      KX_DEBUG(kTarget, "security upgrade", kv("requested_protocol", st.requested_protocol));
      st.kind = needs_credssp(st.protocol) ? AcceptorStateKind::Credssp : AcceptorStateKind::BasicSettingsWaitInitial;
      return size_t{0};
    case AcceptorStateKind::Credssp: st.kind = AcceptorStateKind::BasicSettingsWaitInitial; return size_t{0};
    case AcceptorStateKind::BasicSettingsWaitInitial: return basic_settings(st, input);
    case AcceptorStateKind::BasicSettingsSendResponse: return send_connect_response(st, out);
    case AcceptorStateKind::ChannelConnection: {
      auto n = KX_TRY(st.connection->step(input, out));
      if (st.connection->all_joined()) {
        st.connection.reset();
        st.kind = AcceptorStateKind::RdpSecurityCommencement;
      }
      return n;
    }
    case AcceptorStateKind::RdpSecurityCommencement:
      st.kind = AcceptorStateKind::SecureSettingsExchange;
      return size_t{0};
    case AcceptorStateKind::SecureSettingsExchange: return secure_settings(st, input, out);
    case AcceptorStateKind::LicensingExchange: return licensing(st, out);
    case AcceptorStateKind::CapabilitiesSendServer: return send_demand_active(st, out);
    case AcceptorStateKind::MonitorLayoutSend: return send_monitor_layout(st, out);
    case AcceptorStateKind::CapabilitiesWaitConfirm: return wait_confirm_active(st, input);
    case AcceptorStateKind::ConnectionFinalization: {
      auto n = KX_TRY(st.finalization->step(input, out));
      if (st.finalization->finished()) {
        st.input_events = st.finalization->take_input_events();
        st.finalization.reset();
        st.kind = AcceptorStateKind::Accepted;
      }
      return n;
    }
    case AcceptorStateKind::Consumed:
    case AcceptorStateKind::Accepted: break;
  }
  programming_error("stepped in a finished state");
}

base::Result<size_t> Acceptor::send_confirm(State& st, base::ByteWriter& out) {
  std::uint32_t common = st.requested_protocol & security_;
  std::uint32_t selected;
  if (common & core::kProtocolHybridEx) selected = core::kProtocolHybridEx;
  else if (common & core::kProtocolHybrid) selected = core::kProtocolHybrid;
  else if (common & core::kProtocolSsl) selected = core::kProtocolSsl;
  else if (security_ == 0) selected = core::kProtocolRdp;
  else {
    std::uint32_t code = static_cast<std::uint32_t>(core::NegotiationFailureCode::SslRequiredByServer);
    if (!(security_ & core::kProtocolSsl) && (security_ & (core::kProtocolHybrid | core::kProtocolHybridEx)))
      code = static_cast<std::uint32_t>(core::NegotiationFailureCode::HybridRequiredByServer);
    core::ConnectionConfirm cc;
    cc.failure = core::NegotiationFailure{code};
    KX_DEBUG(kTarget, "Send", kv("message", "X.224 Connection Confirm (negotiation failure)"), kv("failure_code", code));
    auto st_enc = cc.encode(out);
    if (!st_enc) return encode_error(std::move(st_enc).take_error());
    return reason_error("security protocol mismatch",
                        fmt::format("server requires {} but client only offered {}",
                                    core::security_protocol_to_string(security_),
                                    core::security_protocol_to_string(st.requested_protocol)));
  }
  core::ConnectionConfirm cc;
  cc.response = core::NegotiationResponse{core::kExtendedClientDataSupported, selected};
  KX_DEBUG(kTarget, "Send", kv("message", "X.224 Connection Confirm"),
           kv("selected_protocol", core::security_protocol_to_string(selected)));
  size_t before = out.size();
  auto enc = cc.encode(out);
  if (!enc) return encode_error(std::move(enc).take_error());
  st.protocol = selected;
  selected_protocol_ = selected;
  st.kind = AcceptorStateKind::SecurityUpgrade;
  return out.size() - before;
}

void Acceptor::set_bitmap_size(DesktopSize size) {
  for (auto& set : server_capabilities_) {
    if (auto* b = std::get_if<core::BitmapCapability>(&set)) {
      b->desktop_width = size.width;
      b->desktop_height = size.height;
    }
  }
}

void Acceptor::adopt_client_size(const core::ClientCoreData& client) {
  if (!max_desktop_size_) return;
  DesktopSize requested{client.desktop_width, client.desktop_height};
  DesktopSize clamped{std::min(max_desktop_size_->width, requested.width),
                      std::min(max_desktop_size_->height, requested.height)};
  auto in_range = [](std::uint16_t v) { return v >= kMinDesktopSide && v <= kMaxDesktopSide; };
  if (!in_range(clamped.width) || !in_range(clamped.height)) {
    KX_DEBUG(kTarget,
             "Client-requested desktop size is out of protocol range after clamping to the operator maximum; "
             "keeping the server-provided size",
             kv("requested", size_text(requested)), kv("clamped", size_text(clamped)),
             kv("max", size_text(*max_desktop_size_)));
    return;
  }
  if (clamped == desktop_size_) return;
  KX_DEBUG(kTarget, "Honoring client-requested desktop size (clamped to operator maximum)",
           kv("requested", size_text(requested)), kv("max", size_text(*max_desktop_size_)),
           kv("adopted", size_text(clamped)), kv("previous", size_text(desktop_size_)));
  desktop_size_ = clamped;
  set_bitmap_size(clamped);
}

base::Result<size_t> Acceptor::basic_settings(State& st, base::ByteView input) {
  auto ci = core::ClientConnectInitial::decode(input);
  if (!ci) return decode_error(std::move(ci).take_error());
  KX_DEBUG(kTarget, "Received", kv("message", "MCS Connect Initial"));
  const auto& blocks = ci->gcc.blocks;
  if (blocks.core) {
    client_keyboard_layout_ = blocks.core->keyboard_layout;
    client_name_ = blocks.core->client_name;
    client_rdp_version_ = blocks.core->version;
    client_build_ = blocks.core->client_build;
    st.early_capability = blocks.core->early_capability_flags;
    adopt_client_size(*blocks.core);
  }
  client_multitransport_flags_ = blocks.multitransport ? blocks.multitransport->flags : 0;
  st.channels.clear();
  size_t count = blocks.network ? blocks.network->channels.size() : 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& def = blocks.network->channels[i];
    auto id = static_cast<std::uint16_t>(io_channel_id_ + 1 + i);
    ChannelPair pair{id, std::nullopt};
    if (static_channels_.attach_channel_id(def.name, id)) pair.definition = def;
    st.channels.push_back(std::move(pair));
  }
  message_channel_id_.reset();
  if (blocks.message_channel) message_channel_id_ = static_cast<std::uint16_t>(io_channel_id_ + count + 1);
  st.kind = AcceptorStateKind::BasicSettingsSendResponse;
  return size_t{0};
}

base::Result<size_t> Acceptor::send_connect_response(State& st, base::ByteWriter& out) {
  std::vector<std::uint16_t> ids;
  for (auto& p : st.channels) ids.push_back(p.channel_id);
  bool skip_join = st.early_capability && (*st.early_capability & core::kRnsUdCsSupportSkipChannelJoin);

  core::ServerConnectResponse rsp;
  rsp.mcs.result = 0;
  rsp.mcs.called_connect_id = 1;
  auto& blocks = rsp.gcc.blocks;
  blocks.core = core::ServerCoreData{core::kRdpVersion5Plus, st.requested_protocol,
                                     skip_join ? std::optional<std::uint32_t>(core::kRnsUdScSkipChannelJoinSupported)
                                               : std::nullopt};
  blocks.security = core::ServerSecurityData{};
  blocks.network = core::ServerNetworkData{io_channel_id_, ids};
  if (message_channel_id_) blocks.message_channel = core::ServerMessageChannelData{*message_channel_id_};
  if (multitransport_offer_ && multitransport_offer_->requested_protocol != 0) {
    std::uint32_t transport =
        multitransport_offer_->requested_protocol == 2 ? core::kTransportTypeUdpFecL : core::kTransportTypeUdpFecR;
    blocks.multitransport = core::MultitransportChannelData{core::kSoftSyncTcpToUdp | transport};
  }
  rsp.gcc.node_id = user_channel_id_;
  KX_DEBUG(kTarget, "Send", kv("message", "MCS Connect Response"), kv("channels", ids.size()));
  size_t before = out.size();
  auto enc = rsp.encode(out);
  if (!enc) return encode_error(std::move(enc).take_error());

  std::erase_if(st.channels, [](const ChannelPair& p) { return !p.definition; });
  if (skip_join) {
    st.connection = ChannelConnectionSequence::skip_channel_join(user_channel_id_);
  } else {
    if (message_channel_id_) ids.push_back(*message_channel_id_);
    st.connection = ChannelConnectionSequence(user_channel_id_, io_channel_id_, ids);
  }
  st.kind = AcceptorStateKind::ChannelConnection;
  return out.size() - before;
}

base::Result<size_t> Acceptor::secure_settings(State& st, base::ByteView input, base::ByteWriter& out) {
  auto sdr = KX_TRY(read_send_data_request(input));
  auto pdu = core::ClientInfoPdu::decode(sdr.user_data);
  if (!pdu) return decode_error(std::move(pdu).take_error());
  const auto& info = pdu->info;
  auto_reconnect_ = info.extra ? info.extra->auto_reconnect : std::nullopt;
  KX_DEBUG(kTarget, "Received Client Info PDU", kv("has_auto_reconnect", auto_reconnect_.has_value()));

  if (!needs_credssp(st.protocol)) {
    std::optional<std::string> client_domain;
    if (!info.domain.empty()) client_domain = info.domain;
    bool accepted = !creds_ || (info.user_name == creds_->user && info.password == creds_->password.view() &&
                                client_domain == creds_->domain);
    if (!accepted) {
      KX_DEBUG(kTarget, "Send", kv("message", "Set Error Info PDU"), kv("error_info", "ERRINFO_SERVER_DENIED_CONNECTION"));
      KX_TRY(write_share_data(out, user_channel_id_, io_channel_id_,
                              core::SetErrorInfoPdu{core::kErrInfoServerDeniedConnection}));
      return general_error("invalid credentials");
    }
    client_creds_ = Credentials{info.user_name, security::Secret(info.password), client_domain};
  }
  st.kind = AcceptorStateKind::LicensingExchange;
  return size_t{0};
}

base::Result<size_t> Acceptor::licensing(State& st, base::ByteWriter& out) {
  size_t before = out.size();
  base::ByteWriter licence;
  auto enc = core::LicensingPdu::valid_client().encode(licence);
  if (!enc) return encode_error(std::move(enc).take_error());
  KX_DEBUG(kTarget, "Send", kv("message", "Server License Error PDU - Valid Client"));
  KX_TRY(write_send_data_indication(out, user_channel_id_, io_channel_id_, licence.buffer()));

  if (multitransport_offer_ && multitransport_offer_->requested_protocol != 0) {
    std::uint32_t needed = multitransport_offer_->requested_protocol == 1 ? core::kTransportTypeUdpFecR
                                                                          : core::kTransportTypeUdpFecL;
    if ((client_multitransport_flags_ & needed) == 0) {
      KX_DEBUG(kTarget, "not sending multitransport request: client didn't advertise the requested transport",
               kv("client_flags", client_multitransport_flags_), kv("needed", needed));
    } else {
      core::InitiateMultitransportRequest req;
      req.request_id = multitransport_offer_->request_id;
      req.requested_protocol = multitransport_offer_->requested_protocol;
      req.security_cookie = multitransport_offer_->security_cookie;
      std::uint16_t channel = message_channel_id_.value_or(io_channel_id_);
      base::ByteWriter body;
      auto e = req.encode(body);
      if (!e) return encode_error(std::move(e).take_error());
      KX_DEBUG(kTarget, "Send Server Initiate Multitransport Request", kv("channel_id", channel),
               kv("message", fmt::format("InitiateMultitransportRequest {{ request_id: {}, requested_protocol: {} }}",
                                         req.request_id, req.requested_protocol)));
      KX_TRY(write_send_data_indication(out, user_channel_id_, channel, body.buffer()));
      multitransport_request_ = multitransport_offer_;
    }
  }
  State saved;
  saved.kind = AcceptorStateKind::CapabilitiesSendServer;
  saved.early_capability = st.early_capability;
  saved.channels = st.channels;
  saved_for_reactivation_ = std::move(saved);
  st.kind = AcceptorStateKind::CapabilitiesSendServer;
  return out.size() - before;
}

base::Result<size_t> Acceptor::send_demand_active(State& st, base::ByteWriter& out) {
  core::DemandActivePdu demand;
  demand.capabilities = server_capabilities_;
  core::ShareControlMessage msg{io_channel_id_, 0, demand};
  auto bytes = core::encode_share_control(msg);
  if (!bytes) return encode_error(std::move(bytes).take_error());
  KX_DEBUG(kTarget, "Send", kv("message", "Server Demand Active PDU"), kv("capability_sets", demand.capabilities.size()));
  size_t before = out.size();
  KX_TRY(write_send_data_indication(out, user_channel_id_, io_channel_id_, *bytes));
  bool layout = st.early_capability && (*st.early_capability & core::kRnsUdCsSupportMonitorLayoutPdu);
  st.kind = layout ? AcceptorStateKind::MonitorLayoutSend : AcceptorStateKind::CapabilitiesWaitConfirm;
  return out.size() - before;
}

base::Result<size_t> Acceptor::send_monitor_layout(State& st, base::ByteWriter& out) {
  core::MonitorLayoutPdu layout;
  // One primary monitor covering the desktop; the bounds are inclusive.
  layout.monitors.push_back(core::MonitorDef::from_size(0, 0, desktop_size_.width, desktop_size_.height, core::kMonitorPrimary));
  KX_DEBUG(kTarget, "Send", kv("message", "Monitor Layout PDU"), kv("size", size_text(desktop_size_)));
  size_t before = out.size();
  KX_TRY(write_share_data(out, user_channel_id_, io_channel_id_, std::move(layout)));
  st.kind = AcceptorStateKind::CapabilitiesWaitConfirm;
  return out.size() - before;
}

base::Result<size_t> Acceptor::wait_confirm_active(State& st, base::ByteView input) {
  auto mcs = read_mcs(input);
  if (!mcs) {
    if (reactivation_) {
      KX_DEBUG(kTarget, "Dropping unexpected PDU during reactivation");
      return size_t{0};
    }
    return std::move(mcs).take_error();
  }
  if (auto* ultimatum = std::get_if<core::DisconnectProviderUltimatum>(&*mcs))
    return reason_error("received disconnect ultimatum", fmt::format("DisconnectReason({})", ultimatum->reason));
  auto* sdr = std::get_if<core::SendDataRequest>(&*mcs);
  if (!sdr) {
    KX_WARN(kTarget, "Unexpected MCS message received", kv("message", core::mcs_pdu_name(*mcs)));
    return size_t{0};
  }
  if (sdr->channel_id != io_channel_id_) {
    KX_DEBUG(kTarget, "Skipping non-io-channel PDU during capabilities-wait", kv("channel_id", sdr->channel_id));
    return size_t{0};
  }
  auto msg = core::decode_share_control(sdr->user_data);
  if (!msg) {
    if (reactivation_) {
      KX_DEBUG(kTarget, "Dropping unexpected PDU during reactivation");
      return size_t{0};
    }
    return decode_error(std::move(msg).take_error());
  }
  KX_DEBUG(kTarget, "Received", kv("message", core::describe(*msg)));
  auto* confirm = std::get_if<core::ConfirmActivePdu>(&msg->pdu);
  if (!confirm) return general_error("expected client confirm active");
  st.client_capabilities = std::move(confirm->capabilities);
  st.finalization.emplace(user_channel_id_, io_channel_id_);
  st.kind = AcceptorStateKind::ConnectionFinalization;
  return size_t{0};
}

std::optional<AcceptorResult> Acceptor::get_result() {
  if (state_.kind != AcceptorStateKind::Accepted) return std::nullopt;
  State st = std::move(state_);
  state_ = State{};
  state_.kind = AcceptorStateKind::Consumed;
  AcceptorResult r;
  r.static_channels = std::move(static_channels_);
  static_channels_ = core::StaticChannelSet{};
  r.capabilities = std::move(st.client_capabilities);
  r.input_events = std::move(st.input_events);
  r.client_creds = std::exchange(client_creds_, std::nullopt);
  r.auto_reconnect = std::exchange(auto_reconnect_, std::nullopt);
  r.multitransport_request = multitransport_request_;
  r.message_channel_id = message_channel_id_;
  r.client_keyboard_layout = client_keyboard_layout_;
  r.client_multitransport_flags = client_multitransport_flags_;
  r.client_rdp_version = client_rdp_version_;
  r.client_build = client_build_;
  r.client_name = client_name_;
  r.user_channel_id = user_channel_id_;
  r.io_channel_id = io_channel_id_;
  r.reactivation = reactivation_;
  return r;
}

base::Result<Acceptor> Acceptor::new_deactivation_reactivation(Acceptor consumed, core::StaticChannelSet static_channels,
                                                               DesktopSize desktop_size) {
  if (!consumed.saved_for_reactivation_ ||
      consumed.saved_for_reactivation_->kind != AcceptorStateKind::CapabilitiesSendServer)
    return general_error("invalid acceptor state");
  Acceptor next = std::move(consumed);
  next.set_bitmap_size(desktop_size);
  next.desktop_size_ = desktop_size;
  next.static_channels_ = std::move(static_channels);
  State st;
  st.kind = AcceptorStateKind::CapabilitiesSendServer;
  st.early_capability = next.saved_for_reactivation_->early_capability;
  st.channels = next.saved_for_reactivation_->channels;
  next.state_ = std::move(st);
  next.reactivation_ = true;
  return next;
}

}  // namespace tessel::acceptor
