// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/connector.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/ip/address.hpp>

#include "client/src/graphics.hpp"
#include "client/src/licensing.hpp"
#include "common/base/log.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/security/credssp.hpp"

namespace kx_rdp {
namespace {

namespace core = rdp::core;
constexpr std::string_view kTarget = "kx_rdp::connector";

base::Error staged(std::string_view stage, const base::Error& cause) {
  return base::Error::msg("{}: {}", stage, cause.to_string());
}

// A host text that is no address must be a valid DNS name to be used as the TLS server name.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    start = dot + 1;
  }
  return true;
}

// True when the subjectPublicKey BIT STRING of a DER certificate declares unused bits: such a
// key is no whole octet string, so there is no public key to bind CredSSP to.
bool public_key_has_unused_bits(base::ByteView cert_der) {
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!x) return false;
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  bool unused = bits && (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07);
  X509_free(x);
  return unused;
}

bool is_address(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<base::Status> send_mcs(Transport& t, const core::McsDomainPdu& pdu) {
  base::ByteWriter w;
  if (auto st = core::encode_mcs_frame(w, pdu); !st) co_return st;
  co_return co_await t.write_all(w.buffer());
}

// One MCS domain PDU with the frame its views point into.
struct McsFrame {
  base::Bytes frame;
  core::McsDomainPdu pdu;
};

// The next MCS domain PDU; fast-path PDUs before the session are skipped.
asio::awaitable<base::Result<McsFrame>> read_mcs(Transport& t) {
  for (;;) {
    auto pdu = co_await t.read_pdu();
    if (!pdu) co_return std::move(pdu).take_error();
    if (pdu->kind != core::FrameKind::Tpkt) continue;
    McsFrame f;
    f.frame = std::move(pdu->bytes);
    auto decoded = core::decode_mcs_frame(f.frame);
    if (!decoded) co_return std::move(decoded).take_error();
    f.pdu = std::move(*decoded);
    co_return f;
  }
}

asio::awaitable<base::Status> send_share(Transport& t, const ConnectionResult& r,
                                         core::ShareControlPdu pdu) {
  core::ShareControlMessage m{r.user_channel_id, r.share_id, std::move(pdu)};
  base::ByteWriter w;
  if (auto st = core::encode_share_control_frame(m, r.user_channel_id, r.io_channel_id, false, w);
      !st)
    co_return st;
  co_return co_await t.write_all(w.buffer());
}

asio::awaitable<base::Status> send_share_data(Transport& t, const ConnectionResult& r,
                                              core::ShareDataPdu pdu) {
  auto m = core::make_share_data(r.user_channel_id, r.share_id, std::move(pdu));
  co_return co_await send_share(t, r, std::move(m.pdu));
}

// Text for a server that ended the connection during the sequence.
base::Error ended_by_server(std::uint8_t reason, std::uint32_t error_info) {
  if (error_info != 0)
    return base::Error::msg("the server ended the connection ({}, error info 0x{:08X})",
                            core::disconnect_reason_name(reason), error_info);
  return base::Error::msg("the server ended the connection ({})",
                          core::disconnect_reason_name(reason));
}

core::ClientGccBlocks gcc_blocks(const ConnectorConfig& cfg, std::uint32_t selected,
                                 const core::StaticChannelSet& channels) {
  core::ClientGccBlocks b;
  core::ClientCoreData c;
  c.version = core::kRdpVersion10;
  c.desktop_width = cfg.desktop_width;
  c.desktop_height = cfg.desktop_height;
  c.keyboard_layout = cfg.keyboard_layout;
  c.client_build = cfg.client_build;
  c.client_name = cfg.client_name;
  c.keyboard_type = cfg.keyboard_type;
  c.keyboard_sub_type = cfg.keyboard_subtype;
  c.keyboard_function_key = cfg.keyboard_function_keys;
  c.ime_file_name = cfg.ime_file_name;
  c.post_beta2_color_depth = 0xCA01;
  c.client_product_id = 1;
  c.serial_number = 0;
  c.high_color_depth = 24;
  c.supported_color_depths = 0x000F;  // 24, 16, 15 and 32 bits per pixel
  std::uint16_t early = core::kRnsUdCsSupportErrinfoPdu | core::kRnsUdCsWant32BppSession |
                        core::kRnsUdCsValidConnectionType;
  if (cfg.gfx_support) early |= core::kRnsUdCsSupportDynvcGfxProtocol;
  c.early_capability_flags = early;
  c.client_dig_product_id = cfg.client_product_id;
  c.connection_type = cfg.connection_type;
  c.pad1octet = 0;
  c.server_selected_protocol = selected;
  b.core = c;
  b.security = core::ClientSecurityData{0, 0};
  core::ClientNetworkData net;
  for (const auto& e : channels.entries())
    net.channels.push_back(
        core::ChannelDef{std::string(e.processor->channel_name()), e.processor->channel_options()});
  b.network = net;
  b.cluster = core::ClientClusterData{0, 0};
  if (cfg.multitransport_flags)
    b.multitransport = core::MultitransportChannelData{*cfg.multitransport_flags};
  return b;
}

core::ClientInfoPdu client_info(const ConnectorConfig& cfg, const std::string& client_address,
                                std::uint16_t family) {
  core::ClientInfoPdu pdu;
  auto& i = pdu.info;
  i.flags = core::kInfoMouse | core::kInfoDisableCtrlAltDel | core::kInfoUnicode |
            core::kInfoMaximizeShell | core::kInfoLogonNotify | core::kInfoEnableWindowsKey |
            core::kInfoLogonErrors | core::kInfoMouseHasWheel;
  if (cfg.autologon) i.flags |= core::kInfoAutologon;
  if (!cfg.audio_playback) i.flags |= core::kInfoNoAudioPlayback;
  if (cfg.audio_capture) i.flags |= core::kInfoAudioCapture;
  i.domain = cfg.credentials.domain.value_or("");
  i.user_name = cfg.credentials.username;
  // Without auto-logon the server does not use a password here; network-level authentication
  // has proven it already, so it is not sent a second time.
  if (cfg.autologon) i.password = cfg.credentials.password.expose();
  i.alternate_shell = cfg.alternate_shell;
  i.working_dir = cfg.working_directory;
  core::ExtendedClientInfo x;
  x.client_address_family = family;
  x.client_address = client_address;
  x.client_dir = cfg.client_dir;
  core::TimeZoneInformation tz;
  tz.bias = cfg.time_zone.bias;
  tz.standard_bias = cfg.time_zone.standard_bias;
  tz.daylight_bias = cfg.time_zone.daylight_bias;
  x.time_zone = tz;
  x.session_id = 0;
  x.performance_flags = cfg.performance_flags;
  x.empty_auto_reconnect_length = true;
  i.extra = x;
  return pdu;
}

}  // namespace

bool looks_like_share_control(base::ByteView data) {
  if (data.size() < 4) return false;
  const size_t total = data[0] | (data[1] << 8);
  // A flow PDU carries the marker 0x8000 in place of its length.
  if (total == 0x8000) return true;
  return total <= data.size() && total >= 4 && (data[2] & 0xF0) == core::kTsProtocolVersion &&
         data[3] == 0;
}

base::Status check_desktop_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxDesktopSide || height > kMaxDesktopSide)
    return base::Error::msg("the server's desktop of {}x{} is outside 1..{} a side", width, height,
                            kMaxDesktopSide);
  if (std::size_t{width} * height * 4 > kMaxDesktopBytes)
    return base::Error::msg("the server's desktop of {}x{} needs more than {} MiB", width, height,
                            kMaxDesktopBytes >> 20);
  return {};
}

std::vector<core::CapabilitySet> client_capabilities(const ConnectorConfig& cfg) {
  std::vector<core::CapabilitySet> caps;
  core::GeneralCapability g;
  g.os_major_type = cfg.os_major_type;
  g.extra_flags = core::kExtraFastPathOutputSupported | core::kExtraNoBitmapCompressionHdr |
                  core::kExtraLongCredentialsSupported | core::kExtraEncSaltedChecksum;
  g.refresh_rect_support = 1;
  g.suppress_output_support = 1;
  caps.emplace_back(g);
  core::BitmapCapability b;
  b.preferred_bits_per_pixel = static_cast<std::uint16_t>(cfg.bitmap_codecs.color_depth);
  b.desktop_width = cfg.desktop_width;
  b.desktop_height = cfg.desktop_height;
  b.desktop_resize_flag = 1;
  b.bitmap_compression_flag = 1;
  caps.emplace_back(b);
  core::OrderCapability o;
  o.order_flags = 0x002A;  // NEGOTIATEORDERSUPPORT | ZEROBOUNDSDELTASSUPPORT | COLORINDEXSUPPORT
  caps.emplace_back(o);    // no drawing order is supported
  caps.emplace_back(core::BitmapCacheCapability{});
  caps.emplace_back(core::ControlCapability{});
  caps.emplace_back(core::WindowActivationCapability{});
  core::PointerCapability p;
  p.color_pointer_flag = 1;
  p.color_pointer_cache_size = graphics::kPointerCacheSize;
  p.pointer_cache_size = graphics::kPointerCacheSize;
  caps.emplace_back(p);
  caps.emplace_back(core::ShareCapability{});
  caps.emplace_back(core::ColorCacheCapability{});
  caps.emplace_back(core::SoundCapability{});
  core::InputCapability in;
  in.input_flags = core::kInputFlagScancodes | core::kInputFlagMouseX |
                   core::kInputFlagFastPathInput2 | core::kInputFlagUnicode;
  in.keyboard_layout = cfg.keyboard_layout;
  in.keyboard_type = cfg.keyboard_type;
  in.keyboard_sub_type = cfg.keyboard_subtype;
  in.keyboard_function_key = cfg.keyboard_function_keys;
  caps.emplace_back(in);
  caps.emplace_back(core::FontCapability{});
  caps.emplace_back(core::BrushCapability{});
  caps.emplace_back(core::GlyphCacheCapability{});
  caps.emplace_back(core::OffscreenCacheCapability{});
  caps.emplace_back(core::VirtualChannelCapability{0, rdp::core::kChannelChunkLength});
  core::MultifragmentUpdateCapability mf;
  mf.max_request_size = static_cast<std::uint32_t>(std::min<std::size_t>(
      std::size_t{cfg.desktop_width} * cfg.desktop_height * 4 + 65536, core::kMaxSvcMessageSize));
  caps.emplace_back(mf);
  caps.emplace_back(core::LargePointerCapability{0x0001});
  caps.emplace_back(core::SurfaceCommandsCapability{
      core::kSurfCmdSetSurfaceBits | core::kSurfCmdFrameMarker | core::kSurfCmdStreamSurfaceBits});
  core::BitmapCodecsCapability codecs;
  if (cfg.bitmap_codecs.remotefx) {
    core::RemoteFxProperties rfx;
    rfx.client = core::RfxClientCapsContainer{0x1, {core::RfxIcap{}}};
    codecs.codecs.push_back(core::remotefx_codec(kRemoteFxCodecId, rfx));
  }
  caps.emplace_back(codecs);
  return caps;
}

asio::awaitable<base::Result<ConnectionResult>> connect_sequence(Transport& t,
                                                                 const ConnectorConfig& cfg,
                                                                 const std::string& host,
                                                                 const std::string& client_address,
                                                                 core::StaticChannelSet channels) {
  const auto limit = step_time_limit();
  ConnectionResult r;
  r.webp_frames = cfg.webp_frames;
  r.software_pointer = cfg.software_pointer;
  t.set_no_delay();

  // X.224: Connection Request with the requested protocols, then the Connection Confirm.
  t.arm(limit);
  std::uint32_t requested = 0;
  if (cfg.security.tls) requested |= core::kProtocolSsl;
  if (cfg.security.credssp) requested |= core::kProtocolHybrid;
  {
    core::ConnectionRequest cr;
    cr.negotiation = core::NegotiationRequest{0, requested};
    base::ByteWriter w;
    if (auto st = cr.encode(w); !st) co_return staged(kStageX224, st.error());
    auto st = co_await t.write_all(w.buffer());
    if (!st) co_return staged(kStageX224, st.error());
    auto pdu = co_await t.read_pdu();
    if (!pdu) co_return staged(kStageX224, pdu.error());
    auto cc = core::ConnectionConfirm::decode(pdu->bytes);
    if (!cc) co_return staged(kStageX224, cc.error());
    if (cc->failure)
      co_return staged(
          kStageX224, base::Error::msg("negotiation failure (code {})", cc->failure->failure_code));
    if (!cc->response)
      co_return staged(kStageX224, base::Error("the server does not negotiate a security protocol "
                                               "(standard RDP security, which is off)"));
    r.selected_protocol = cc->response->selected_protocol;
    if ((r.selected_protocol & requested) == 0 ||
        (r.selected_protocol & ~(core::kProtocolSsl | core::kProtocolHybrid)) != 0)
      co_return staged(kStageX224,
                       base::Error::msg("the server selected {}, which was not requested",
                                        core::security_protocol_to_string(r.selected_protocol)));
    KX_DEBUG(kTarget, "X.224 negotiated",
             kv("protocol", core::security_protocol_to_string(r.selected_protocol)));
  }

  // TLS, accepting the server's certificate without validation: the parent decides where to
  // connect. The subject public key binds CredSSP to this TLS connection.
  base::Bytes server_public_key;
  {
    t.arm(limit);
    if (!is_address(host) && !valid_dns_name(host))
      co_return staged(kStageTls, base::Error::msg("invalid DNS name: {}", host));
    security::TlsClientOptions opts;
    opts.verify = false;
    opts.server_name = host;
    auto ctx = security::TlsClientContext::create(opts);
    if (!ctx) co_return staged(kStageTls, ctx.error());
    auto st = co_await t.upgrade_to_tls(*ctx);
    if (!st) co_return staged(kStageTls, st.error());
    auto cert = t.tls()->peer_certificate();
    if (!cert) co_return staged(kStageTls, base::Error("peer certificate is missing"));
    auto key = security::subject_public_key(*cert);
    if (!key) co_return staged(kStageTls, key.error());
    if (public_key_has_unused_bits(*cert)) co_return base::Error(std::string(kNoPublicKey));
    if (key->empty()) co_return base::Error(std::string(kNoPublicKey));
    server_public_key = std::move(*key);
    KX_DEBUG(kTarget, "TLS established", kv("version", t.tls()->version()));
  }

  // CredSSP (network-level authentication).
  if (r.selected_protocol & core::kProtocolHybrid) {
    t.arm(limit);
    security::credssp::InitiatorConfig ic;
    ic.user = cfg.credentials.username;
    ic.domain = cfg.credentials.domain.value_or("");
    ic.password = security::Secret(cfg.credentials.password.expose());
    ic.workstation = cfg.client_name;
    ic.server_public_key = server_public_key;
    ic.spnego = false;
    ic.target_spn = "TERMSRV/" + host;
    security::credssp::Initiator init(std::move(ic));
    auto first = init.start();
    if (!first) co_return staged(kStageLogin, first.error());
    auto st = co_await t.write_all(*first);
    if (!st) co_return staged(kStageLogin, st.error());
    for (;;) {
      auto msg = co_await t.read_ts_request();
      if (!msg && !t.timed_out() && msg.error().message() == "not enough bytes")
        co_return staged(kStageLogin,
                         base::Error("the server closed the connection during authentication"));
      if (!msg) co_return staged(kStageLogin, msg.error());
      auto step = init.feed(*msg);
      if (!step) co_return staged(kStageLogin, step.error());
      if (!step->output.empty()) {
        auto sent = co_await t.write_all(step->output);
        base::wipe(step->output);
        if (!sent) co_return staged(kStageLogin, sent.error());
      }
      if (step->done) break;
    }
    KX_DEBUG(kTarget, "CredSSP done", kv("version", init.negotiated_version()));
  }

  // Everything from here on is one stage for the parent.
  auto fail = [](const base::Error& e) { return staged(kStageLogin, e); };

  // Basic settings exchange.
  t.arm(limit);
  {
    core::ClientConnectInitial ci;
    ci.gcc.blocks = gcc_blocks(cfg, r.selected_protocol, channels);
    base::ByteWriter w;
    if (auto st = ci.encode(w); !st) co_return fail(st.error());
    auto st = co_await t.write_all(w.buffer());
    if (!st) co_return fail(st.error());
  }
  core::ServerNetworkData net;
  {
    auto pdu = co_await t.read_pdu();
    if (!pdu) co_return fail(pdu.error());
    auto resp = core::ServerConnectResponse::decode(pdu->bytes);
    if (!resp) co_return fail(resp.error());
    if (resp->mcs.result != 0)
      co_return fail(
          base::Error::msg("MCS Connect-Response: {}", core::mcs_result_name(resp->mcs.result)));
    if (!resp->gcc.blocks.network)
      co_return fail(base::Error("MCS Connect-Response without network data"));
    net = *resp->gcc.blocks.network;
    r.io_channel_id = net.mcs_channel_id;
  }

  // Channel connection: erect domain, attach user, then join the user channel, the I/O channel
  // and every static channel the server gave an id, one at a time.
  t.arm(limit);
  {
    auto st = co_await send_mcs(t, core::ErectDomainRequest{});
    if (st) st = co_await send_mcs(t, core::AttachUserRequest{});
    if (!st) co_return fail(st.error());
    auto pdu = co_await read_mcs(t);
    if (!pdu) co_return fail(pdu.error());
    auto* auc = std::get_if<core::AttachUserConfirm>(&pdu->pdu);
    if (!auc)
      co_return fail(base::Error::msg("expected MCS Attach User Confirm, got {}",
                                      core::mcs_pdu_name(pdu->pdu)));
    if (auc->result != 0 || !auc->initiator)
      co_return fail(
          base::Error::msg("MCS Attach User Confirm: {}", core::mcs_result_name(auc->result)));
    r.user_channel_id = *auc->initiator;
  }
  std::vector<std::uint16_t> joins = {r.user_channel_id, r.io_channel_id};
  for (size_t k = 0; k < channels.entries().size(); ++k) {
    if (k >= net.channel_ids.size() || net.channel_ids[k] == 0) continue;
    channels.entries()[k].channel_id = net.channel_ids[k];
    joins.push_back(net.channel_ids[k]);
  }
  for (std::uint16_t id : joins) {
    auto st = co_await send_mcs(t, core::ChannelJoinRequest{r.user_channel_id, id});
    if (!st) co_return fail(st.error());
    auto pdu = co_await read_mcs(t);
    if (!pdu) co_return fail(pdu.error());
    auto* cjc = std::get_if<core::ChannelJoinConfirm>(&pdu->pdu);
    if (!cjc)
      co_return fail(base::Error::msg("expected MCS Channel Join Confirm, got {}",
                                      core::mcs_pdu_name(pdu->pdu)));
    if (cjc->result != 0)
      co_return fail(
          base::Error::msg("joining channel {}: {}", id, core::mcs_result_name(cjc->result)));
  }

  // Client Info.
  t.arm(limit);
  {
    std::uint16_t family = core::kAfInet;
    std::error_code ec;
    auto addr = asio::ip::make_address(client_address, ec);
    if (!ec && addr.is_v6()) family = core::kAfInet6;
    auto info = client_info(cfg, client_address, family);
    // Neither the Client Info nor its user name is logged.
    KX_DEBUG(kTarget, "Client Info sent", kv("flags", info.info.flags));
    base::ByteWriter body;
    if (auto st = info.encode(body); !st) co_return fail(st.error());
    core::SendDataRequest sdr;
    sdr.initiator = r.user_channel_id;
    sdr.channel_id = r.io_channel_id;
    sdr.user_data = body.buffer();
    base::ByteWriter w;
    auto st = core::encode_mcs_frame(w, sdr);
    base::wipe(body.buffer());
    if (!st) co_return fail(st.error());
    st = co_await t.write_all(w.buffer());
    base::wipe(w.buffer());
    if (!st) co_return fail(st.error());
  }

  // Licensing, then the server's Demand Active. A server may skip licensing.
  t.arm(limit);
  std::uint32_t error_info = 0;
  core::DemandActivePdu demand;
  for (;;) {
    auto pdu = co_await read_mcs(t);
    if (!pdu) co_return fail(pdu.error());
    if (auto* u = std::get_if<core::DisconnectProviderUltimatum>(&pdu->pdu))
      co_return fail(ended_by_server(u->reason, error_info));
    auto* sdi = std::get_if<core::SendDataIndication>(&pdu->pdu);
    if (!sdi || sdi->channel_id != r.io_channel_id) continue;
    base::ByteView data = sdi->user_data;
    if (!looks_like_share_control(data)) {
      // After licensing, a server that offers UDP sends its Initiate Multitransport Request
      // (only to a client that announced multitransport).
      if (cfg.multitransport_flags) {
        if (auto req = core::InitiateMultitransportRequest::decode(data)) {
          KX_DEBUG(kTarget, "Initiate Multitransport Request", kv("request_id", req->request_id),
                   kv("requested_protocol", req->requested_protocol));
          r.multitransport_request = *req;
          continue;
        }
      }
      auto lic = core::LicensingPdu::decode(data);
      if (!lic) co_return fail(lic.error());
      if (lic->is_valid_client()) continue;
      if (lic->msg_type == core::kLicenseRequest) {
        auto body =
            licensing::new_license_request(lic->body, cfg.credentials.username, cfg.client_name);
        if (!body) co_return fail(body.error());
        core::LicensingPdu reply;
        reply.msg_type = core::kLicenseNewLicenseRequest;
        reply.flags = core::kPreambleVersion3 | core::kExtendedErrorMsgSupported;
        reply.body = std::move(*body);
        base::ByteWriter user_data;
        if (auto st = reply.encode(user_data); !st) co_return fail(st.error());
        core::SendDataRequest sdr;
        sdr.initiator = r.user_channel_id;
        sdr.channel_id = r.io_channel_id;
        sdr.user_data = user_data.buffer();
        base::ByteWriter w;
        if (auto st = core::encode_mcs_frame(w, sdr); !st) co_return fail(st.error());
        auto sent = co_await t.write_all(w.buffer());
        if (!sent) co_return fail(sent.error());
        KX_DEBUG(kTarget, "licence requested");
        continue;
      }
      if (lic->error)
        co_return fail(base::Error::msg("licensing error 0x{:08X}", lic->error->error_code));
      co_return fail(base::Error::msg(
          "the server went on with licensing message 0x{:02X}, which this client does not "
          "answer (it holds no licence)",
          lic->msg_type));
    }
    auto m = core::decode_share_control(data);
    if (!m) co_return fail(m.error());
    if (auto* e = core::share_data_as<core::SetErrorInfoPdu>(*m)) error_info = e->error_info;
    if (auto* d = std::get_if<core::DemandActivePdu>(&m->pdu)) {
      demand = std::move(*d);
      r.share_id = m->share_id;
      r.server_channel_id = m->pdu_source;
      break;
    }
  }
  {
    const auto* bmp = core::find_capability<core::BitmapCapability>(demand.capabilities);
    r.desktop_width = bmp ? bmp->desktop_width : cfg.desktop_width;
    r.desktop_height = bmp ? bmp->desktop_height : cfg.desktop_height;
    // The desktop image is allocated at this size: a server does not get to choose more than
    // the graphics pipeline would accept.
    if (auto st = check_desktop_size(r.desktop_width, r.desktop_height); !st)
      co_return fail(st.error());
    const auto* input = core::find_capability<core::InputCapability>(demand.capabilities);
    r.fastpath_input = !input || (input->input_flags & (core::kInputFlagFastPathInput |
                                                        core::kInputFlagFastPathInput2)) != 0;
    const auto* vc = core::find_capability<core::VirtualChannelCapability>(demand.capabilities);
    if (vc && vc->chunk_size && *vc->chunk_size >= 1600 && *vc->chunk_size <= 16256)
      r.svc_chunk_size = *vc->chunk_size;
    KX_DEBUG(kTarget, "Demand Active", kv("share_id", r.share_id), kv("width", r.desktop_width),
             kv("height", r.desktop_height), kv("capability_sets", demand.capabilities.size()));
  }

  // Confirm Active and the client's finalization PDUs, then the server's up to the Font Map.
  t.arm(limit);
  {
    core::ConfirmActivePdu confirm;
    confirm.originator_id = r.server_channel_id;
    confirm.capabilities = client_capabilities(cfg);
    auto st = co_await send_share(t, r, std::move(confirm));
    if (st) st = co_await send_share_data(t, r, core::SynchronizePdu{1, r.server_channel_id});
    if (st)
      st = co_await send_share_data(t, r, core::ControlPdu{core::ControlAction::Cooperate, 0, 0});
    if (st)
      st = co_await send_share_data(t, r,
                                    core::ControlPdu{core::ControlAction::RequestControl, 0, 0});
    if (st) st = co_await send_share_data(t, r, core::FontListPdu{});
    if (!st) co_return fail(st.error());
  }
  for (;;) {
    auto pdu = co_await t.read_pdu();
    if (!pdu) co_return fail(pdu.error());
    if (pdu->kind != core::FrameKind::Tpkt) {
      r.early_pdus.push_back(std::move(*pdu));
      continue;
    }
    auto mcs = core::decode_mcs_frame(pdu->bytes);
    if (!mcs) co_return fail(mcs.error());
    if (auto* u = std::get_if<core::DisconnectProviderUltimatum>(&*mcs))
      co_return fail(ended_by_server(u->reason, error_info));
    auto* sdi = std::get_if<core::SendDataIndication>(&*mcs);
    if (!sdi) continue;
    if (sdi->channel_id == r.io_channel_id) {
      auto m = core::decode_share_control(sdi->user_data);
      if (!m) co_return fail(m.error());
      if (core::share_data_as<core::FontMapPdu>(*m)) break;
      if (core::share_data_as<core::SynchronizePdu>(*m) ||
          core::share_data_as<core::ControlPdu>(*m))
        continue;
      if (auto* e = core::share_data_as<core::SetErrorInfoPdu>(*m)) error_info = e->error_info;
    }
    r.early_pdus.push_back(std::move(*pdu));
  }
  t.disarm();
  r.channels = std::move(channels);
  KX_INFO(kTarget, "connection sequence done", kv("width", r.desktop_width),
          kv("height", r.desktop_height), kv("early_pdus", r.early_pdus.size()));
  co_return r;
}

}  // namespace kx_rdp
