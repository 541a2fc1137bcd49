#include "tests/client/scripted_rdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>

#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/x224.hpp"

namespace kx_rdp_test {

namespace core = rdp::core;
using namespace std::chrono_literals;

ServerConn::~ServerConn() { close(fd_); }

bool ServerConn::upgrade(std::shared_ptr<const security::TlsServerContext> ctx) {
  auto s = security::TlsFdStream::accept(fd_, std::move(ctx), 10000ms);
  if (!s.ok()) return false;
  tls_.emplace(std::move(*s));
  return true;
}

std::optional<base::Bytes> ServerConn::frame() {
  for (;;) {
    auto f = reader_.next();
    if (!f.ok()) return std::nullopt;
    if (f->has_value()) return base::Bytes((*f)->bytes.begin(), (*f)->bytes.end());
    std::uint8_t buf[16384];
    size_t n = 0;
    if (tls_) {
      auto r = tls_->read_some(buf);
      if (!r.ok() || *r == 0) return std::nullopt;
      n = *r;
    } else {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return std::nullopt;
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return std::nullopt;
      n = static_cast<size_t>(got);
    }
    reader_.feed(base::ByteView(buf, n));
  }
}

void ServerConn::send(const base::Bytes& b) {
  if (tls_) {
    (void)tls_->write_all(b);
  } else {
    (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }
}

void ServerConn::send_mcs(const core::McsDomainPdu& pdu) {
  base::ByteWriter w;
  if (core::encode_mcs_frame(w, pdu).ok()) send(w.take());
}

void ServerConn::send_share(core::ShareControlPdu pdu) {
  auto f = core::encode_share_control_frame(
      core::ShareControlMessage{kServerUser, 0x103ea, std::move(pdu)}, kServerUser, kIoChannel,
      true);
  if (f.ok()) send(*f);
}

void ServerConn::send_data(core::ShareDataPdu pdu) {
  send_share(
      core::ShareControlPdu(core::make_share_data(kServerUser, 0x103ea, std::move(pdu)).pdu));
}

void ServerConn::send_svc(std::uint16_t channel_id, const std::vector<rdp::SvcMessage>& messages) {
  auto frames = core::encode_svc_messages(std::span(messages), kServerUser, channel_id, true);
  if (frames.ok()) send(*frames);
}

std::uint16_t Asked::channel_id(const std::string& name) const {
  for (size_t i = 0; i < channels.size(); ++i)
    if (channels[i] == name) return static_cast<std::uint16_t>(kFirstStaticChannel + i);
  return 0;
}

std::optional<Asked> serve_connection(ServerConn& c,
                                      std::shared_ptr<const security::TlsServerContext> ctx,
                                      std::uint16_t width, std::uint16_t height, bool fastpath) {
  auto f = c.frame();
  if (!f) return std::nullopt;
  auto cr = core::ConnectionRequest::decode(*f);
  if (!cr.ok() || !cr->negotiation || !(cr->negotiation->requested_protocols & core::kProtocolSsl))
    return std::nullopt;
  core::ConnectionConfirm cc;
  cc.response = core::NegotiationResponse{0, core::kProtocolSsl};
  c.send_pdu(cc);
  if (!c.upgrade(std::move(ctx))) return std::nullopt;

  f = c.frame();
  if (!f) return std::nullopt;
  auto ci = core::ClientConnectInitial::decode(*f);
  if (!ci.ok()) return std::nullopt;
  Asked asked;
  asked.width = ci->gcc.blocks.core->desktop_width;
  asked.height = ci->gcc.blocks.core->desktop_height;
  for (const auto& ch : ci->gcc.blocks.network->channels) asked.channels.push_back(ch.name);
  core::ServerConnectResponse resp;
  resp.gcc.blocks.core =
      core::ServerCoreData{core::kRdpVersion5Plus, core::kProtocolSsl, std::nullopt};
  resp.gcc.blocks.security = core::ServerSecurityData{};
  core::ServerNetworkData net;
  net.mcs_channel_id = kIoChannel;
  for (size_t i = 0; i < asked.channels.size(); ++i)
    net.channel_ids.push_back(static_cast<std::uint16_t>(kFirstStaticChannel + i));
  resp.gcc.blocks.network = net;
  c.send_pdu(resp);

  // Erect Domain, Attach User, then one join per channel.
  for (int i = 0; i < 2; ++i)
    if (!c.frame()) return std::nullopt;
  c.send_mcs(core::AttachUserConfirm{0, 1007});
  for (size_t i = 0; i < asked.channels.size() + 2; ++i) {
    f = c.frame();
    if (!f) return std::nullopt;
    auto pdu = core::decode_mcs_frame(*f);
    if (!pdu.ok()) return std::nullopt;
    auto* join = std::get_if<core::ChannelJoinRequest>(&*pdu);
    if (!join) return std::nullopt;
    c.send_mcs(core::ChannelJoinConfirm{0, 1007, join->channel_id, join->channel_id});
  }
  if (!c.frame()) return std::nullopt;  // Client Info
  {
    base::ByteWriter lic;
    if (!core::LicensingPdu::valid_client().encode(lic).ok()) return std::nullopt;
    core::SendDataIndication sdi;
    sdi.initiator = kServerUser;
    sdi.channel_id = kIoChannel;
    sdi.user_data = lic.buffer();
    c.send_mcs(sdi);
  }
  core::DemandActivePdu demand;
  demand.capabilities.emplace_back(core::GeneralCapability{});
  core::BitmapCapability bmp;
  bmp.desktop_width = width;
  bmp.desktop_height = height;
  demand.capabilities.emplace_back(bmp);
  core::InputCapability in;
  in.input_flags = core::kInputFlagScancodes | (fastpath ? core::kInputFlagFastPathInput2 : 0);
  demand.capabilities.emplace_back(in);
  c.send_share(demand);
  // Confirm Active, Synchronize, two Controls and the Font List.
  for (int i = 0; i < 5; ++i)
    if (!c.frame()) return std::nullopt;
  c.send_data(core::SynchronizePdu{1, 1007});
  c.send_data(core::ControlPdu{core::ControlAction::Cooperate, 0, 0});
  c.send_data(core::ControlPdu{core::ControlAction::GrantedControl, 1007, 0x03EA});
  c.send_data(core::FontMapPdu{});
  return asked;
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 4);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  shut_down();
  close(fd_);
}

int Listener::accept_one(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return accept(fd_, nullptr, nullptr);
}

void Listener::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kx_rdp_test
