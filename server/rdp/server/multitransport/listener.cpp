#include "server/rdp/server/multitransport/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base/knobs.hpp"
#include "common/base/log.hpp"
#include "common/rdp/rdpemt/rdpemt.hpp"
#include "common/rdp/rdpeudp/rdpeudp.hpp"
#include "common/security/crypto.hpp"

namespace tessel::multitransport {

namespace {

constexpr std::string_view kTarget = "tessel_server::multitransport::listener";
namespace u = rdp::rdpeudp;
namespace emt = rdp::rdpemt;
using base::log::kv;

std::string addr_text(const Address& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::optional<std::uint16_t> fec_flags(base::ByteView d) {
  if (d.size() < 8) return std::nullopt;
  return static_cast<std::uint16_t>((d[6] << 8) | d[7]);
}

std::string hex(base::ByteView b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// A DTLS 1.2 or 1.0 handshake record header anywhere in the datagram.
std::optional<std::string_view> dtls_hello(base::ByteView d) {
  for (size_t i = 0; i + 3 <= d.size(); ++i) {
    if (d[i] == 0x16 && d[i + 1] == 0xFE && (d[i + 2] == 0xFD || d[i + 2] == 0xFF))
      return d[i + 2] == 0xFD ? std::string_view("DTLS 1.2") : std::string_view("DTLS 1.0");
  }
  return std::nullopt;
}

}  // namespace

ListenerKnobs ListenerKnobs::from_env() {
  namespace k = base::knobs;
  ListenerKnobs out;
  out.lossy_delivery = k::env_flag_off("QUORIX_UDP_LOSSY_DELIVERY");
  out.lossy_duplicate = k::env_flag_off("QUORIX_UDP_LOSSY_AUDIO_DUP");
  std::uint64_t secs = k::env_u64("QUORIX_UDP_TUNNEL_DEAD_SECS", 30);
  // Saturating: seconds past what milliseconds can hold are as good as "60 s or more".
  std::uint64_t ms = secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
  if (ms >= 60000) {
    KX_WARN(
        kTarget,
        fmt::format("QUORIX_UDP_TUNNEL_DEAD_SECS must stay below the {}s idle GC — clamped", 60),
        kv("requested_ms", ms), kv("clamped_ms", 55000));
    ms = 55000;
  }
  out.dead_ms = ms;
  out.cooldown_secs = k::env_u64("QUORIX_UDP_MT_COOLDOWN_SECS", 600);
  // Saturating: the cooldown is held as signed seconds, and more never turns negative.
  constexpr std::uint64_t kMaxCooldown =
      static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  if (out.cooldown_secs > kMaxCooldown) {
    KX_WARN(kTarget, "QUORIX_UDP_MT_COOLDOWN_SECS too large — clamped",
            kv("requested", out.cooldown_secs), kv("clamped", kMaxCooldown));
    out.cooldown_secs = kMaxCooldown;
  }
  if (out.lossy_delivery)
    KX_DEBUG(
        kTarget,
        "QUORIX_UDP_LOSSY_DELIVERY set — lossy (SYN_LOSSY) flows will use DeliveryMode::Lossy");
  if (out.lossy_duplicate)
    KX_DEBUG(kTarget,
             "QUORIX_UDP_LOSSY_AUDIO_DUP set — lossy flows will duplicate each source datagram "
             "(1+1 redundancy)");
  return out;
}

struct ListenerCore::Peer {
  explicit Peer(const rdpeudp::StateConfig& c) : state(c) {}
  rdpeudp::RdpeudpState state;
  std::optional<security::TlsSession> tls;
  std::unique_ptr<DtlsConn> dtls;
  bool dtls_complete_logged = false;
  std::uint64_t reliable_total = 0;
  base::Bytes first_bytes;  // the first two bytes the flow delivered
  base::Bytes tunnel;       // decrypted tunnel bytes not yet parsed
  bool tls_hello_seen = false;
  bool dtls_hello_seen = false;
  bool tls_complete_logged = false;
  bool tunnel_bound = false;
  bool tunnel_broken = false;    // a malformed or oversized tunnel stream: its bytes are discarded
  std::uint64_t created_at = 0;  // when its handshake was proven
  std::optional<InboundSender> inbound;
  BoundFlag bound;
  std::optional<Cookie> cookie;
  std::uint32_t request_id = 0;  // of the Create Request that bound the tunnel
  std::uint64_t last_inbound = 0;
};

ListenerCore::ListenerCore(ListenerConfig config, ListenerKnobs knobs,
                           std::shared_ptr<const security::TlsServerContext> tls,
                           CookieRegistry registry, RetransmitCounter retransmits,
                           std::shared_ptr<const DtlsServerContext> dtls)
    : config_(config),
      knobs_(knobs),
      tls_(std::move(tls)),
      dtls_(std::move(dtls)),
      registry_(std::move(registry)),
      retransmits_(retransmits ? std::move(retransmits)
                               : std::make_shared<std::atomic<std::uint64_t>>(0)),
      syn_cookies_(SynCookies::create()) {
  if (!syn_cookies_)
    KX_ERROR(kTarget,
             "system RNG failed for the RDPEUDP SYN cookie key; no UDP handshake will be answered");
}

ListenerCore::~ListenerCore() {
  for (auto& [a, p] : peers_)
    if (p->bound) p->bound->store(false, std::memory_order_relaxed);
}

std::uint64_t ListenerCore::tick_period_ms() const {
  return std::clamp<std::uint64_t>(config_.rto_ms / 4, 20, 100);
}

namespace {

// Peers of one host: one IPv4 address (also when a dual-stack socket shows it IPv4-mapped), or
// one IPv6 /64 (what a single host is usually given).
std::array<std::uint8_t, 16> host_of(const Address& a) {
  std::array<std::uint8_t, 16> h{};
  auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), h.begin());
  } else {
    const auto v6 = ip.to_v6().to_bytes();
    std::copy(v6.begin(), v6.begin() + 8, h.begin());
    h[15] = 6;
  }
  return h;
}

}  // namespace

bool ListenerCore::make_room_for_verified(const Address& from) {
  // A peer carrying a session's tunnel never gives way. Any other does: at the per-address bound
  // one of the same host's, at the table's bound one of the host holding the most peers; in
  // both, the one heard from least recently. So one host, however many ports it uses, holds at
  // most its share, and a newcomer that keeps making progress is not the one pushed out.
  auto evictable = [](const Peer& p) {
    return !(p.bound && p.bound->load(std::memory_order_relaxed));
  };
  std::map<std::array<std::uint8_t, 16>, size_t> per_host;
  for (const auto& [a, p] : peers_) ++per_host[host_of(a)];
  const auto own = host_of(from);
  auto evict = [&](auto it, std::string_view why) {
    KX_DEBUG(kTarget, "UDP peer evicted to make room", kv("peer_addr", addr_text(it->first)),
             kv("for", addr_text(from)), kv("reason", std::string(why)));
    --per_host[host_of(it->first)];
    drop_peer(it->first);
  };
  if (per_host[own] >= config_.max_peers_per_address) {
    auto best = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (host_of(it->first) != own || !evictable(*it->second)) continue;
      if (best == peers_.end() || it->second->last_inbound < best->second->last_inbound) best = it;
    }
    if (best == peers_.end()) {
      KX_DEBUG(kTarget, "RDPEUDP handshake refused: this address holds its share of bound tunnels",
               kv("peer_addr", addr_text(from)));
      return false;
    }
    evict(best, "per-address bound");
  }
  while (peers_.size() >= config_.max_peers) {
    auto best = peers_.end();
    size_t best_host = 0;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (!evictable(*it->second)) continue;
      const size_t n = per_host[host_of(it->first)];
      if (best == peers_.end() || n > best_host ||
          (n == best_host && it->second->last_inbound < best->second->last_inbound)) {
        best = it;
        best_host = n;
      }
    }
    if (best == peers_.end()) {
      KX_DEBUG(kTarget, "RDPEUDP handshake refused: the peer table is full of bound tunnels",
               kv("peer_addr", addr_text(from)));
      return false;
    }
    evict(best, "table bound");
  }
  return true;
}

void ListenerCore::answer_syn(const Address& from, const u::Datagram& syn, size_t syn_len,
                              std::uint64_t now, std::vector<Outgoing>& out) {
  if (!syn_cookies_ || !syn.syn) return;
  SynParams params;
  params.mtu = SynCookies::answer_mtu(config_.mtu, syn.syn->upstream_mtu, syn.syn->downstream_mtu);
  // The highest version both sides speak: this side stops at version 2, and a SYN without a
  // version speaks version 1 (as the peer state answers).
  params.version =
      syn.syn_ex ? std::min(syn.syn_ex->version, u::UdpVersion::V2) : u::UdpVersion::V1;
  params.lossy = knobs_.lossy_delivery && (syn.fec.flags & u::kSynLossy);
  const std::uint32_t client_isn = syn.syn->initial_sequence_number;
  const std::uint32_t isn = syn_cookies_->issue(from, client_isn, params, now);
  std::vector<base::Bytes> dgs;
  dgs.push_back(
      rdpeudp::encode_syn_ack(client_isn, isn, config_.recv_window, params.mtu, params.version));
  send_datagrams(from, dgs, syn_len, out);
}

bool ListenerCore::tunnel_bound(const Address& a) const {
  auto it = peers_.find(a);
  return it != peers_.end() && it->second->tunnel_bound && it->second->bound &&
         it->second->bound->load(std::memory_order_relaxed);
}

void ListenerCore::send_datagrams(const Address& to, std::vector<base::Bytes>& datagrams,
                                  size_t syn_limit, std::vector<Outgoing>& out) {
  for (auto& d : datagrams) {
    auto f = fec_flags(d);
    if (f && (*f & u::kSyn)) {
      // A SYN+ACK is padded to the MTU but never past the SYN it answers, so a small spoofed SYN
      // cannot make us send more than it cost.
      size_t limit = std::min<size_t>(config_.mtu, syn_limit);
      if (d.size() > limit) {
        KX_DEBUG(kTarget, "SYN too small to answer without amplification; not answered",
                 kv("peer_addr", addr_text(to)), kv("syn_len", syn_limit));
        continue;
      }
      d.resize(limit, 0);
    }
    out.push_back({to, std::move(d)});
  }
}

void ListenerCore::on_datagram(const Address& from, base::ByteView datagram, std::uint64_t now,
                               std::vector<Outgoing>& out) {
  const auto flags = fec_flags(datagram);
  KX_DEBUG(kTarget, "RDPEUDP datagram received", kv("peer_addr", addr_text(from)),
           kv("len", datagram.size()),
           kv("fec_flags", flags ? u::flags_to_string(*flags) : std::string("none")));
  const bool is_syn = flags && (*flags & u::kSyn);
  std::optional<u::Datagram> syn;
  if (is_syn) {
    if (auto d = u::Datagram::decode(datagram); d && d->syn) {
      std::string ver =
          d->syn_ex ? fmt::format("{}", static_cast<int>(d->syn_ex->version)) : std::string("none");
      std::string hash =
          d->syn_ex && d->syn_ex->cookie_hash ? hex(*d->syn_ex->cookie_hash) : std::string("none");
      KX_DEBUG(kTarget,
               "RDPEUDP SYN received (cookie validation is soft; correlate cookie_hash with the "
               "issued cookie)",
               kv("peer_addr", addr_text(from)), kv("version", ver), kv("cookie_hash", hash));
      syn = std::move(d).value();
    }
  }

  auto it = peers_.find(from);
  bool created = false;
  if (it == peers_.end()) {
    // An unknown source costs nothing: a SYN that decodes gets its SYN+ACK, computed, not kept.
    if (is_syn) {
      if (syn) answer_syn(from, *syn, datagram.size(), now, out);
      return;
    }
    // Only one of the sender's first data datagrams, acknowledging the SYN+ACK's number, proves
    // the handshake; anything else from an unknown source creates nothing.
    if (!flags || !(*flags & u::kAck) || !(*flags & u::kData) || !syn_cookies_) return;
    auto d = u::Datagram::decode(datagram);
    if (!d || !d->source) return;
    auto proven = syn_cookies_->verify(from, d->fec.sn_source_ack,
                                       d->source->header.sn_source_start, config_.mtu, now);
    if (!proven) return;
    if (!make_room_for_verified(from)) return;
    const bool lossy = proven->params.lossy;
    rdpeudp::StateConfig sc;
    sc.mode = lossy ? rdpeudp::DeliveryMode::Lossy : rdpeudp::DeliveryMode::Reliable;
    sc.duplicate = lossy && knobs_.lossy_duplicate;
    sc.rto_ms = config_.rto_ms;
    sc.local_isn = proven->local_isn;
    sc.recv_window = config_.recv_window;
    sc.mtu = config_.mtu;
    if (lossy) {
      KX_DEBUG(kTarget,
               "RDPEUDP peer using LOSSY delivery (SYN_LOSSY flow, QUORIX_UDP_LOSSY_DELIVERY)",
               kv("peer_addr", addr_text(from)));
      if (sc.duplicate)
        KX_DEBUG(kTarget,
                 "RDPEUDP lossy peer will duplicate source datagrams (QUORIX_UDP_LOSSY_AUDIO_DUP)",
                 kv("peer_addr", addr_text(from)));
    }
    it = peers_.emplace(from, std::make_unique<Peer>(sc)).first;
    it->second->state.adopt_handshake(proven->client_isn, proven->params.version,
                                      proven->params.mtu);
    it->second->created_at = now;
    created = true;
  }
  Peer& p = *it->second;
  auto step = p.state.step(now, datagram);
  p.last_inbound = now;

  // Lossy flows announce themselves with a DTLS handshake record; a flow that already carries
  // TLS is not scanned (its ciphertext could hold the pattern by chance).
  if (!p.dtls_hello_seen && !p.tls_hello_seen) {
    if (auto which = dtls_hello(datagram)) {
      p.dtls_hello_seen = true;
      KX_DEBUG(kTarget,
               fmt::format("P2.0 SPIKE GREEN: client opened a LOSSY (UdpFecL) UDP flow — it sent a "
                           "{} ClientHello. "
                           "Lossy multitransport is reachable; observe-only (no DTLS implemented). "
                           "See feasibility doc P2.0.",
                           *which),
               // The text is the historical one; with a DTLS context the flow is served below.
               kv("dtls", std::string(*which)));
    }
  }

  if (step.retransmits) retransmits_->fetch_add(step.retransmits, std::memory_order_relaxed);
  send_datagrams(from, step.datagrams, is_syn ? datagram.size() : config_.mtu, out);
  if (step.retransmits > 0)
    KX_DEBUG(kTarget, "RDPEUDP RTO retransmit", kv("peer_addr", addr_text(from)),
             kv("retransmits", step.retransmits), kv("syn_retransmit", false));
  if (created)
    KX_DEBUG(kTarget, "RDPEUDP handshake established", kv("peer_addr", addr_text(from)),
             kv("version", static_cast<int>(p.state.version())));

  size_t total = 0;
  for (const auto& d : step.delivered) total += d.size();
  if (total == 0) {
    if (flags && (*flags & u::kData)) {
      if (auto d = u::Datagram::decode(datagram); d && d->source)
        KX_DEBUG(kTarget, "RDPEUDP DATA datagram delivered nothing (receive-sequence mismatch)",
                 kv("client_seq", d->source->header.sn_source_start));
    }
    return;
  }
  p.reliable_total += total;
  KX_DEBUG(kTarget, "RDPEUDP reliable data delivered", kv("peer_addr", addr_text(from)),
           kv("delivered", total), kv("total", p.reliable_total));
  for (const auto& d : step.delivered)
    for (size_t i = 0; i < d.size() && p.first_bytes.size() < 2; ++i) p.first_bytes.push_back(d[i]);
  if (!p.tls_hello_seen && p.reliable_total >= 3 && p.first_bytes.size() == 2 &&
      p.first_bytes[0] == 0x16 && p.first_bytes[1] == 0x03) {
    p.tls_hello_seen = true;
    KX_DEBUG(kTarget,
             "RDPEUDP reliable stream carries a TLS ClientHello (MS-RDPEMT handshake starting)",
             kv("peer_addr", addr_text(from)));
  }
  if (p.dtls_hello_seen) {
    lossy_path(from, p, step.delivered, now, out);
    return;
  }
  reliable_path(from, p, step.delivered, now, out);
}

void ListenerCore::reliable_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered,
                                 std::uint64_t now, std::vector<Outgoing>& out) {
  if (p.tunnel_broken) return;
  if (!p.tls) {
    if (!tls_) {
      KX_WARN(kTarget, "failed to create MS-RDPEMT TLS server", kv("peer_addr", addr_text(a)),
              kv("error", "no TLS configuration"));
      return;
    }
    auto s = security::TlsSession::server(tls_);
    if (!s) {
      KX_WARN(kTarget, "failed to create MS-RDPEMT TLS server", kv("peer_addr", addr_text(a)),
              kv("error", fmt::format("{}", s.error())));
      return;
    }
    p.tls.emplace(std::move(s).value());
  }
  std::array<std::uint8_t, 16384> buf;
  for (const auto& d : delivered) {
    p.tls->put_input(d);
    if (!p.tls->handshake_done()) {
      auto r = p.tls->handshake();
      if (!r) {
        KX_WARN(kTarget, "MS-RDPEMT TLS error", kv("peer_addr", addr_text(a)),
                kv("error", fmt::format("{}", r.error())));
        break;
      }
    }
    if (!p.tls->handshake_done()) continue;
    for (;;) {
      auto n = p.tls->read(buf);
      if (!n) {
        KX_WARN(kTarget, "MS-RDPEMT TLS error", kv("peer_addr", addr_text(a)),
                kv("error", fmt::format("{}", n.error())));
        break;
      }
      if (*n == 0) break;
      p.tunnel.insert(p.tunnel.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (p.tunnel.size() > config_.max_tunnel_buffer) {
        fail_tunnel(a, p, "tunnel buffer over its limit");
        return;
      }
    }
  }
  if (auto resp = handle_emt_tunnel(a, p)) {
    if (auto st = p.tls->write(*resp); !st)
      KX_WARN(kTarget, "failed to write MS-RDPEMT CREATERESPONSE into TLS",
              kv("peer_addr", addr_text(a)));
  }
  flush_tls(a, p, now, out);
  if (p.tls && p.tls->handshake_done() && !p.tls_complete_logged) {
    p.tls_complete_logged = true;
    KX_DEBUG(kTarget, "MS-RDPEMT TLS handshake complete", kv("peer_addr", addr_text(a)));
  }
}

void ListenerCore::send_dtls(const Address& a, Peer& p, std::vector<base::Bytes> records,
                             std::uint64_t now, std::vector<Outgoing>& out) {
  // One DTLS datagram per RDPEUDP payload: a lossy state sends everything it is given at once, so
  // each enqueue becomes exactly one data datagram.
  for (auto& r : records) {
    auto step = p.state.enqueue(now, r);
    send_datagrams(a, step.datagrams, config_.mtu, out);
  }
}

void ListenerCore::lossy_path(const Address& a, Peer& p, std::vector<base::Bytes>& delivered,
                              std::uint64_t now, std::vector<Outgoing>& out) {
  if (!dtls_ || p.tunnel_broken) return;  // observed only
  if (!p.dtls) {
    const std::string id = addr_text(a);
    auto c = dtls_->new_conn(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    if (!c) {
      KX_WARN(kTarget, "failed to create DTLS server conn", kv("peer_addr", addr_text(a)),
              kv("error", c.error().to_string()));
      return;
    }
    p.dtls = std::move(c).value();
  }
  for (const auto& d : delivered) {
    if (p.dtls->established()) {
      auto plain = p.dtls->recv(d);
      if (!plain) {
        KX_WARN(kTarget, "DTLS app-record decrypt error on lossy flow",
                kv("peer_addr", addr_text(a)), kv("error", plain.error().to_string()));
        return;
      }
      if (*plain) {
        p.tunnel.insert(p.tunnel.end(), (*plain)->begin(), (*plain)->end());
        if (p.tunnel.size() > config_.max_tunnel_buffer) {
          fail_tunnel(a, p, "tunnel buffer over its limit");
          return;
        }
      }
    } else {
      auto flight = p.dtls->read_datagram(d);
      if (!flight) {
        KX_WARN(kTarget, "DTLS handshake error on lossy flow", kv("peer_addr", addr_text(a)),
                kv("error", flight.error().to_string()));
        return;
      }
      send_dtls(a, p, std::move(flight).value(), now, out);
    }
  }
  if (!p.dtls->established()) return;
  if (!p.dtls_complete_logged) {
    p.dtls_complete_logged = true;
    KX_DEBUG(kTarget,
             "P2.1 GREEN: DTLS 1.2 handshake COMPLETE on the LOSSY (UdpFecL) flow — "
             "MS-RDPEMT-over-DTLS reachable",
             kv("peer_addr", addr_text(a)));
  }
  if (p.tunnel.empty()) return;
  if (auto resp = handle_emt_tunnel(a, p)) {
    auto records = p.dtls->send(*resp);
    if (!records) {
      KX_WARN(kTarget, "failed to encrypt MS-RDPEMT CREATERESPONSE through DTLS",
              kv("peer_addr", addr_text(a)), kv("error", records.error().to_string()));
      return;
    }
    send_dtls(a, p, std::move(records).value(), now, out);
    KX_DEBUG(kTarget,
             "P2.4 GREEN: MS-RDPEMT tunnel ESTABLISHED over DTLS (lossy flow) — "
             "CREATERESPONSE(S_OK) sent",
             kv("peer_addr", addr_text(a)));
  }
}

void ListenerCore::flush_tls(const Address& a, Peer& p, std::uint64_t now,
                             std::vector<Outgoing>& out) {
  if (!p.tls || !p.tls->has_output()) return;
  base::Bytes bytes = p.tls->take_output();
  auto step = p.state.enqueue(now, bytes);
  if (step.retransmits) {
    retransmits_->fetch_add(step.retransmits, std::memory_order_relaxed);
    KX_DEBUG(kTarget, "RDPEUDP RTO retransmit (outbound)", kv("peer_addr", addr_text(a)),
             kv("retransmits", step.retransmits), kv("syn_retransmit", false));
  }
  send_datagrams(a, step.datagrams, config_.mtu, out);
  if (p.state.failed()) fail_tunnel(a, p, "send buffer over its limit (client not acknowledging)");
}

std::optional<base::Bytes> ListenerCore::handle_emt_tunnel(const Address& a, Peer& p) {
  std::optional<base::Bytes> response;
  size_t consumed = 0;
  while (!p.tunnel_broken && p.tunnel.size() - consumed >= 4) {
    base::ByteView view(p.tunnel.data() + consumed, p.tunnel.size() - consumed);
    auto len = emt::complete_pdu_length(view);
    if (!len) {
      fail_tunnel(a, p, "tunnel header with HeaderLength below 4");
      return response;
    }
    if (!*len) break;
    base::ByteView pdu = view.first(**len);
    consumed += **len;
    const std::uint8_t action = pdu[0] & 0x0F;
    if (action == emt::kActionCreateRequest) {
      auto req = emt::TunnelCreateRequest::decode(pdu);
      if (!req) {
        KX_WARN(kTarget, "malformed MS-RDPEMT CREATEREQUEST", kv("peer_addr", addr_text(a)),
                kv("error", fmt::format("{}", req.error())));
        continue;
      }
      if (p.tunnel_bound) {
        // The bound peer asking again for its own binding: on the lossy flow the first answer
        // can be lost, and the client repeats its request until one arrives. Anything else is
        // ignored: a bound tunnel is never re-bound.
        if (p.cookie && req->request_id == p.request_id &&
            security::crypto::equal_constant_time(*p.cookie, req->cookie)) {
          KX_DEBUG(kTarget,
                   "MS-RDPEMT tunnel CREATEREQUEST repeated by the bound peer — replying "
                   "CREATERESPONSE(S_OK) again",
                   kv("peer_addr", addr_text(a)), kv("request_id", req->request_id));
          response = emt::TunnelCreateResponse::to_vec(0);
        }
        continue;
      }
      // The cookie is a secret of its session: only the request id is logged.
      auto taken = registry_.take(req->cookie, req->request_id);
      if (!taken) {
        KX_WARN(kTarget,
                "MS-RDPEMT tunnel CREATEREQUEST cookie not recognized — rejecting tunnel (client "
                "stays on TCP)",
                kv("peer_addr", addr_text(a)), kv("request_id", req->request_id));
        continue;
      }
      p.inbound = std::move(taken->inbound);
      p.bound = std::move(taken->bound);
      p.tunnel_bound = true;
      p.cookie = req->cookie;
      p.request_id = req->request_id;
      bindings_[req->cookie] = a;
      KX_DEBUG(kTarget,
               "MS-RDPEMT tunnel CREATEREQUEST bound to session — replying CREATERESPONSE(S_OK)",
               kv("peer_addr", addr_text(a)), kv("request_id", req->request_id));
      response = emt::TunnelCreateResponse::to_vec(0);
    } else if (action == emt::kActionData) {
      auto payload = emt::tunnel_data_payload(pdu);
      if (!payload) {
        KX_WARN(kTarget, "malformed inbound RDP_TUNNEL_DATA", kv("peer_addr", addr_text(a)),
                kv("error", fmt::format("{}", payload.error())));
        continue;
      }
      if (!p.inbound) {
        KX_DEBUG(kTarget, "inbound RDP_TUNNEL_DATA with no inbound sink (soft-bound); dropping",
                 kv("peer_addr", addr_text(a)), kv("len", payload->size()));
        continue;
      }
      if (!p.inbound->send(base::Bytes(payload->begin(), payload->end())))
        KX_TRACE(kTarget, "inbound tunnel sink closed; dropping channel data",
                 kv("peer_addr", addr_text(a)));
    } else {
      KX_DEBUG(kTarget, "MS-RDPEMT tunnel PDU: unexpected action, ignoring",
               kv("peer_addr", addr_text(a)), kv("action", action), kv("len", pdu.size()));
    }
  }
  if (p.tunnel_broken) return response;
  p.tunnel.erase(p.tunnel.begin(), p.tunnel.begin() + static_cast<std::ptrdiff_t>(consumed));
  return response;
}

void ListenerCore::fail_tunnel(const Address& a, Peer& p, std::string_view why) {
  KX_WARN(kTarget, "UDP tunnel given up; its channels fall back to TCP",
          kv("peer_addr", addr_text(a)), kv("reason", std::string(why)));
  p.tunnel_broken = true;
  p.tunnel.clear();
  p.tunnel.shrink_to_fit();
  if (p.bound) p.bound->store(false, std::memory_order_relaxed);
  if (p.cookie) bindings_.erase(*p.cookie);
  p.inbound.reset();
}

void ListenerCore::on_outbound(const TunnelOutbound& msg, std::uint64_t now,
                               std::vector<Outgoing>& out) {
  auto b = bindings_.find(msg.cookie);
  if (b == bindings_.end()) {
    KX_TRACE(kTarget, "tunnel data for an unbound cookie; dropping");
    return;
  }
  const Address a = b->second;
  auto it = peers_.find(a);
  if (it == peers_.end()) {
    KX_TRACE(kTarget, "tunnel data for an unknown peer; dropping", kv("peer_addr", addr_text(a)));
    return;
  }
  Peer& p = *it->second;
  if (p.dtls && p.dtls->established() && !p.tunnel_broken) {
    auto pdu = emt::encode_tunnel_data(msg.pdu);
    if (!pdu) return;
    auto records = p.dtls->send(*pdu);
    if (!records) {
      KX_WARN(kTarget, "failed to encrypt RDP_TUNNEL_DATA through DTLS",
              kv("peer_addr", addr_text(a)), kv("error", records.error().to_string()));
      return;
    }
    send_dtls(a, p, std::move(records).value(), now, out);
    return;
  }
  if (!p.tls || !p.tls->handshake_done() || p.tunnel_broken) {
    KX_WARN(kTarget, "tunnel data to a peer with no TLS/DTLS (or DTLS not ready); dropping",
            kv("peer_addr", addr_text(a)));
    return;
  }
  auto pdu = emt::encode_tunnel_data(msg.pdu);
  if (!pdu) {
    KX_WARN(kTarget, "failed to write RDP_TUNNEL_DATA into TLS", kv("peer_addr", addr_text(a)),
            kv("error", fmt::format("{}", pdu.error())));
    return;
  }
  if (auto st = p.tls->write(*pdu); !st) {
    KX_WARN(kTarget, "failed to write RDP_TUNNEL_DATA into TLS", kv("peer_addr", addr_text(a)));
    return;
  }
  flush_tls(a, p, now, out);
}

void ListenerCore::on_tick(std::uint64_t now, std::vector<Outgoing>& out) {
  std::uint64_t total = 0;
  for (auto& [a, p] : peers_) {
    if (!p->state.is_established()) continue;
    if (p->dtls && p->dtls->state() == DtlsConn::State::Handshaking)
      send_dtls(a, *p, p->dtls->on_timer(), now, out);
    auto step = p->state.step(now);
    send_datagrams(a, step.datagrams, config_.mtu, out);
    if (step.retransmits > 0)
      KX_DEBUG(kTarget, "RDPEUDP RTO retransmit (timer)", kv("peer_addr", addr_text(a)),
               kv("retransmits", step.retransmits), kv("syn_retransmit", false));
    total += step.retransmits;
  }
  if (total) retransmits_->fetch_add(total, std::memory_order_relaxed);
  check_dead_tunnels(now);
  gc_peers(now);
}

void ListenerCore::check_dead_tunnels(std::uint64_t now) {
  if (knobs_.dead_ms == 0) return;
  for (auto& [a, p] : peers_) {
    if (!p->bound) continue;
    const std::uint64_t idle = now > p->last_inbound ? now - p->last_inbound : 0;
    if (p->bound->load(std::memory_order_relaxed)) {
      if (idle <= knobs_.dead_ms) continue;
      p->bound->store(false, std::memory_order_relaxed);
      p->bound.reset();
      // The session learns it when its inbound channel closes: it moves its channels back to
      // TCP. What it still sends for this cookie is dropped here.
      p->inbound.reset();
      if (p->cookie) bindings_.erase(*p->cookie);
      p->tunnel_broken = true;
      if (knobs_.cooldown_secs)
        registry_.suppress_multitransport(std::chrono::seconds(knobs_.cooldown_secs));
      KX_WARN(kTarget,
              "UDP tunnel DEAD (bound peer inbound-silent past the threshold) — tunnel-dependent "
              "channels fall back to "
              "TCP now, and multitransport offers are suppressed for the cooldown so the client's "
              "likely dead-tunnel "
              "session reset reconnects as a stable plain-TCP session",
              kv("peer_addr", addr_text(a)), kv("idle_ms", idle), kv("dead_ms", knobs_.dead_ms),
              kv("cooldown_secs", knobs_.cooldown_secs));
    } else {
      p->bound.reset();
      if (idle > knobs_.dead_ms) {
        if (knobs_.cooldown_secs)
          registry_.suppress_multitransport(std::chrono::seconds(knobs_.cooldown_secs));
        KX_WARN(kTarget,
                "UDP tunnel DEAD (wedged before its session ended) — multitransport offers are "
                "suppressed for the cooldown",
                kv("peer_addr", addr_text(a)), kv("idle_ms", idle), kv("dead_ms", knobs_.dead_ms),
                kv("cooldown_secs", knobs_.cooldown_secs));
      } else {
        KX_DEBUG(kTarget,
                 "abandoned UDP tunnel from an ended session — retiring quietly (no cooldown)",
                 kv("peer_addr", addr_text(a)), kv("idle_ms", idle));
      }
    }
  }
}

void ListenerCore::drop_peer(const Address& a) {
  auto it = peers_.find(a);
  if (it == peers_.end()) return;
  if (it->second->bound) it->second->bound->store(false, std::memory_order_relaxed);
  for (auto b = bindings_.begin(); b != bindings_.end();)
    b = b->second == a ? bindings_.erase(b) : std::next(b);
  peers_.erase(it);
}

void ListenerCore::gc_peers(std::uint64_t now) {
  std::vector<std::pair<Address, std::uint64_t>> idle, unbound;
  for (const auto& [a, p] : peers_) {
    const std::uint64_t i = now > p->last_inbound ? now - p->last_inbound : 0;
    const std::uint64_t age = now > p->created_at ? now - p->created_at : 0;
    if (i > config_.idle_timeout_ms) {
      idle.emplace_back(a, i);
    } else if (!p->tunnel_bound && age > config_.unbound_timeout_ms) {
      // A proven address that never presented a session's cookie: it has had its chance.
      unbound.emplace_back(a, age);
    }
  }
  for (const auto& [a, i] : idle) {
    drop_peer(a);
    KX_DEBUG(kTarget,
             "evicted idle UDP peer (no inbound; reliability retransmits stop, state reclaimed)",
             kv("peer_addr", addr_text(a)), kv("idle_ms", i),
             kv("timeout_ms", config_.idle_timeout_ms));
  }
  for (const auto& [a, age] : unbound) {
    drop_peer(a);
    KX_DEBUG(kTarget, "UDP peer not bound to a session's tunnel in time; state reclaimed",
             kv("peer_addr", addr_text(a)), kv("age_ms", age),
             kv("timeout_ms", config_.unbound_timeout_ms));
  }
}

base::Result<asio::ip::udp::socket> bind_udp(asio::any_io_executor ex, const Address& local) {
  asio::ip::udp::socket s(ex);
  asio::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return base::Error::msg("bind UDP {}: {}", addr_text(local), ec.message());
  KX_DEBUG(kTarget, "RDPEUDP multitransport listener bound",
           kv("local_addr", addr_text(s.local_endpoint(ec))));
  return s;
}

namespace {

struct LoopState {
  asio::ip::udp::socket* socket;
  ListenerCore* core;
  runtime::Receiver<TunnelOutbound> tunnel;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool stopped = false;
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  }
  void send(std::vector<Outgoing>& out) {
    for (auto& o : out) {
      asio::error_code ec;
      socket->send_to(asio::buffer(o.datagram), o.to, 0, ec);
      if (ec)
        KX_TRACE(kTarget, "udp send_to error", kv("error", ec.message()),
                 kv("peer_addr", addr_text(o.to)));
    }
    out.clear();
  }
};

asio::awaitable<void> timer_loop(std::shared_ptr<LoopState> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<Outgoing> out;
  while (!st->stopped) {
    st->core->on_tick(st->now(), out);
    st->send(out);
    timer.expires_after(std::chrono::milliseconds(st->core->tick_period_ms()));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> tunnel_loop(std::shared_ptr<LoopState> st) {
  std::vector<Outgoing> out;
  for (;;) {
    auto msg = co_await st->tunnel.recv();
    if (!msg || st->stopped) break;
    st->core->on_outbound(*msg, st->now(), out);
    st->send(out);
  }
}

asio::awaitable<void> recv_loop(std::shared_ptr<LoopState> st) {
  std::array<std::uint8_t, 2048> buf;
  std::vector<Outgoing> out;
  for (;;) {
    Address from;
    asio::error_code ec;
    size_t n = co_await st->socket->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !st->socket->is_open()) break;
    if (ec) {
      KX_TRACE(kTarget, "udp recv_from error; continuing", kv("error", ec.message()));
      continue;
    }
    st->core->on_datagram(from, base::ByteView(buf.data(), n), st->now(), out);
    st->send(out);
  }
  st->stopped = true;
  // Wakes the tunnel loop so it ends too (the timer loop ends at its next tick).
  if (st->tunnel.valid()) st->tunnel.close();
}

}  // namespace

asio::awaitable<void> run_recv_loop(asio::ip::udp::socket& socket, ListenerCore& core,
                                    runtime::Receiver<TunnelOutbound> tunnel) {
  auto st = std::make_shared<LoopState>();
  st->socket = &socket;
  st->core = &core;
  st->tunnel = std::move(tunnel);
  auto strand = asio::make_strand(socket.get_executor());
  asio::co_spawn(strand, timer_loop(st), asio::detached);
  if (st->tunnel.valid()) asio::co_spawn(strand, tunnel_loop(st), asio::detached);
  co_await asio::co_spawn(strand, recv_loop(st), asio::use_awaitable);
}

}  // namespace tessel::multitransport
