// Test support: the client side of the RDP UDP transport, written from MS-RDPEUDP and MS-RDPEMT
// on its own (raw big-endian fields, its own sequence and retransmission logic) rather than from
// the server's codecs and state machine, so each side checks the other.
//
// UdpFlowClient is one reliable RDPEUDP flow: SYN (padded to its MTU, optionally with SYNEX
// version 3 and a cookie hash, as real clients send it), the version the server answers (this
// initiator speaks the version 1 and 2 data transfer; a server answering 3 asks for RDP-UDP2,
// which it does not speak, so the flow never opens), in-order delivery with a reorder buffer,
// cumulative acknowledgements, retransmission of what the server has not acknowledged. TunnelClient
// runs a TLS client over it, sends the RDPEMT Tunnel Create Request once TLS is up, and then
// carries RDP_TUNNEL_DATA both ways. Time is passed in by the caller (milliseconds).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/security/tls.hpp"

namespace kx_test {

class UdpFlowClient {
 public:
  explicit UdpFlowClient(std::uint32_t isn = 0x00C0FFEE, std::uint16_t mtu = 1232)
      : isn_(isn), mtu_(mtu) {}

  // The SYN; tick() sends it again until the SYN+ACK arrives.
  base::Bytes syn(bool synex_v3 = true, std::uint16_t pad_to = 0, bool lossy = false) {
    syn_sent_ = true;
    last_synex_ = synex_v3;
    lossy_ = lossy;
    return make_syn(synex_v3, pad_to);
  }
  base::Bytes make_syn(bool synex_v3, std::uint16_t pad_to) const {
    base::Bytes d;
    put32(d, 0xFFFFFFFF);
    put16(d, 64);
    std::uint16_t flags = 0x0001 | (synex_v3 ? 0x1000 : 0) | (lossy_ ? 0x0200 : 0);
    put16(d, flags);
    put32(d, isn_);
    put16(d, mtu_);
    put16(d, mtu_);
    if (synex_v3) {
      put16(d, 0x0001);
      put16(d, 0x0101);
      d.insert(d.end(), 32, 0xAB);  // cookie hash (the server only logs it)
    }
    d.resize(std::max<size_t>(d.size(), pad_to ? pad_to : mtu_), 0);
    return d;
  }

  // A datagram from the server: returns what to send back.
  std::vector<base::Bytes> receive(base::ByteView dg, std::uint64_t now) {
    std::vector<base::Bytes> out;
    if (dg.size() < 8) return out;
    const std::uint32_t ack = get32(dg, 0);
    const std::uint16_t flags = static_cast<std::uint16_t>((dg[6] << 8) | dg[7]);
    size_t pos = 8;
    if (flags & 0x0001) {  // SYN+ACK
      if (!(flags & 0x0004) || dg.size() < 16) return out;
      std::uint16_t version = 0x0001;  // none named: version 1
      if ((flags & 0x1000) && dg.size() >= 20)
        version = static_cast<std::uint16_t>((dg[18] << 8) | dg[19]);
      server_version_ = version;
      if (version != 0x0001 && version != 0x0002) return out;
      server_isn_ = get32(dg, 8);
      server_mtu_ = static_cast<std::uint16_t>((dg[12] << 8) | dg[13]);
      if (!established_) next_expected_ = server_isn_ + 1;
      established_ = true;
      ++synacks_;
      out.push_back(ack_datagram());
      flush(now, out);
      return out;
    }
    if (flags & 0x0004) {
      if (dg.size() < pos + 2) return out;
      size_t n = static_cast<size_t>((dg[pos] << 8) | dg[pos + 1]);
      pos += 2 + n;
      pos += (4 - (2 + n) % 4) % 4;
      while (!unacked_.empty() && static_cast<std::int32_t>(ack - unacked_.front().seq) >= 0)
        unacked_.pop_front();
    }
    if (flags & 0x0008) {
      if (dg.size() < pos + 8) return out;
      std::uint32_t seq = get32(dg, pos + 4);
      base::Bytes payload(dg.begin() + static_cast<std::ptrdiff_t>(pos + 8), dg.end());
      if (lossy_ && static_cast<std::int32_t>(seq - next_expected_) >= 0) {
        // A lossy flow delivers on arrival: a gap is a loss, not a wait; older ones are repeats.
        stream_.insert(stream_.end(), payload.begin(), payload.end());
        next_expected_ = seq + 1;
      } else if (seq == next_expected_) {
        stream_.insert(stream_.end(), payload.begin(), payload.end());
        ++next_expected_;
        for (auto it = reorder_.find(next_expected_); it != reorder_.end();
             it = reorder_.find(next_expected_)) {
          stream_.insert(stream_.end(), it->second.begin(), it->second.end());
          reorder_.erase(it);
          ++next_expected_;
        }
      } else if (static_cast<std::int32_t>(seq - next_expected_) > 0) {
        reorder_.emplace(seq, std::move(payload));
      }
      out.push_back(ack_datagram());
    }
    flush(now, out);
    return out;
  }

  std::vector<base::Bytes> send(base::ByteView bytes, std::uint64_t now) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<base::Bytes> out;
    flush(now, out);
    return out;
  }

  // Exactly one data datagram carrying `payload` (a DTLS datagram on a lossy flow).
  base::Bytes send_one(base::ByteView payload, std::uint64_t now) {
    std::uint32_t seq = next_send_++;
    base::Bytes p(payload.begin(), payload.end());
    base::Bytes d = data_datagram(seq, p);
    if (!lossy_) unacked_.push_back({seq, std::move(p), now});
    return d;
  }

  std::vector<base::Bytes> tick(std::uint64_t now) {
    std::vector<base::Bytes> out;
    if (syn_sent_ && !established_ && now - last_syn_ >= 200) {
      last_syn_ = now;
      out.push_back(make_syn(last_synex_, 0));
    }
    for (auto& u : unacked_) {
      if (now - u.sent < 200) continue;
      u.sent = now;
      out.push_back(data_datagram(u.seq, u.payload));
    }
    flush(now, out);
    return out;
  }

  // An acknowledgement on its own: a lossy flow's sign of life while no data arrives.
  base::Bytes keepalive() const { return ack_datagram(); }
  base::Bytes take_stream() { return std::exchange(stream_, {}); }
  bool established() const { return established_; }
  int synacks() const { return synacks_; }
  std::uint16_t server_mtu() const { return server_mtu_; }
  // uUdpVer of the last SYN+ACK (0 before one arrived).
  std::uint16_t server_version() const { return server_version_; }
  size_t unacked() const { return unacked_.size(); }

 private:
  struct Unacked {
    std::uint32_t seq;
    base::Bytes payload;
    std::uint64_t sent;
  };
  static void put16(base::Bytes& d, std::uint16_t v) {
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v));
  }
  static void put32(base::Bytes& d, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
  }
  static std::uint32_t get32(base::ByteView d, size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
  }
  void header(base::Bytes& d, std::uint16_t flags) const {
    put32(d, next_expected_ - 1);
    put16(d, 64);
    put16(d, flags);
    put16(d, 0);  // empty ack vector ...
    put16(d, 0);  // ... and its padding
  }
  base::Bytes ack_datagram() const {
    base::Bytes d;
    header(d, 0x0004);
    return d;
  }
  base::Bytes data_datagram(std::uint32_t seq, const base::Bytes& payload) const {
    base::Bytes d;
    header(d, 0x000C);
    put32(d, seq);
    put32(d, seq);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
  void flush(std::uint64_t now, std::vector<base::Bytes>& out) {
    if (!established_) return;
    const size_t seg = (server_mtu_ ? std::min(server_mtu_, mtu_) : mtu_) - 20u;
    while (!pending_.empty() && unacked_.size() < 64) {
      size_t n = std::min(seg, pending_.size());
      base::Bytes chunk(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      std::uint32_t seq = next_send_++;
      out.push_back(data_datagram(seq, chunk));
      unacked_.push_back({seq, std::move(chunk), now});
    }
  }

  std::uint32_t isn_;
  std::uint16_t mtu_;
  std::uint16_t server_mtu_ = 0;
  std::uint16_t server_version_ = 0;
  std::uint32_t server_isn_ = 0;
  std::uint32_t next_expected_ = 0;
  std::uint32_t next_send_ = isn_ + 1;
  bool established_ = false;
  bool syn_sent_ = false;
  bool lossy_ = false;
  bool last_synex_ = true;
  std::uint64_t last_syn_ = 0;
  int synacks_ = 0;
  std::deque<std::uint8_t> pending_;
  std::deque<Unacked> unacked_;
  std::map<std::uint32_t, base::Bytes> reorder_;
  base::Bytes stream_;
};

class TunnelClient {
 public:
  TunnelClient(std::array<std::uint8_t, 16> cookie, std::uint32_t request_id,
               std::uint32_t isn = 0x00C0FFEE, std::uint16_t mtu = 1232)
      : flow_(isn, mtu), cookie_(cookie), request_id_(request_id) {
    security::TlsClientOptions o;
    o.verify = false;
    ctx_ = std::move(security::TlsClientContext::create(o)).value();
    tls_.emplace(std::move(security::TlsSession::client(ctx_)).value());
  }

  base::Bytes syn(bool synex_v3 = true) { return flow_.syn(synex_v3); }

  std::vector<base::Bytes> on_datagram(base::ByteView dg, std::uint64_t now) {
    auto out = flow_.receive(dg, now);
    pump(now, out);
    return out;
  }
  std::vector<base::Bytes> tick(std::uint64_t now) {
    auto out = flow_.tick(now);
    pump(now, out);
    return out;
  }
  // One RDP_TUNNEL_DATA PDU with `payload` (at most 65535 bytes).
  std::vector<base::Bytes> send_data(base::ByteView payload, std::uint64_t now) {
    base::Bytes pdu(4 + payload.size());
    pdu[0] = 0x02;
    pdu[1] = static_cast<std::uint8_t>(payload.size());
    pdu[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    pdu[3] = 0x04;
    std::copy(payload.begin(), payload.end(), pdu.begin() + 4);
    return send_raw(pdu, now);
  }
  // Any tunnel bytes (tests of malformed PDUs).
  std::vector<base::Bytes> send_raw(base::ByteView bytes, std::uint64_t now) {
    std::vector<base::Bytes> out;
    (void)tls_->write(bytes);
    auto more = flow_.send(tls_->take_output(), now);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::vector<base::Bytes> send_create_request(std::array<std::uint8_t, 16> cookie,
                                               std::uint32_t request_id, std::uint64_t now) {
    base::Bytes pdu = {0x00, 24, 0x00, 0x04};
    for (int s = 0; s < 32; s += 8) pdu.push_back(static_cast<std::uint8_t>(request_id >> s));
    pdu.insert(pdu.end(), 4, 0);
    pdu.insert(pdu.end(), cookie.begin(), cookie.end());
    return send_raw(pdu, now);
  }

  bool tls_up() const { return tls_->handshake_done(); }
  std::optional<std::uint32_t> create_response() const { return create_response_; }
  // Create Responses received so far.
  int create_responses() const { return create_responses_; }
  // Payloads of the RDP_TUNNEL_DATA PDUs received, in order.
  std::vector<base::Bytes>& received() { return received_; }
  UdpFlowClient& flow() { return flow_; }
  bool auto_create = true;

 private:
  void pump(std::uint64_t now, std::vector<base::Bytes>& out) {
    base::Bytes in = flow_.take_stream();
    if (!in.empty()) tls_->put_input(in);
    if (!tls_->handshake_done() && flow_.established()) (void)tls_->handshake();
    if (tls_->handshake_done()) {
      if (auto_create && !sent_create_) {
        sent_create_ = true;
        base::Bytes pdu = {0x00, 24, 0x00, 0x04};
        for (int s = 0; s < 32; s += 8) pdu.push_back(static_cast<std::uint8_t>(request_id_ >> s));
        pdu.insert(pdu.end(), 4, 0);
        pdu.insert(pdu.end(), cookie_.begin(), cookie_.end());
        (void)tls_->write(pdu);
      }
      std::array<std::uint8_t, 16384> buf;
      for (;;) {
        auto n = tls_->read(buf);
        if (!n || *n == 0) break;
        plain_.insert(plain_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      parse();
    }
    if (tls_->has_output()) {
      auto more = flow_.send(tls_->take_output(), now);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  void parse() {
    size_t pos = 0;
    while (plain_.size() - pos >= 4) {
      const std::uint8_t hl = plain_[pos + 3];
      const size_t pl = plain_[pos + 1] | (plain_[pos + 2] << 8);
      if (hl < 4 || plain_.size() - pos < hl + pl) break;
      const std::uint8_t action = plain_[pos] & 0x0F;
      const std::uint8_t* body = plain_.data() + pos + hl;
      if (action == 1 && pl >= 4) {
        create_response_ = std::uint32_t{body[0]} | (std::uint32_t{body[1]} << 8) |
                           (std::uint32_t{body[2]} << 16) | (std::uint32_t{body[3]} << 24);
        ++create_responses_;
      } else if (action == 2)
        received_.emplace_back(body, body + pl);
      pos += hl + pl;
    }
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  UdpFlowClient flow_;
  std::array<std::uint8_t, 16> cookie_;
  std::uint32_t request_id_;
  std::shared_ptr<const security::TlsClientContext> ctx_;
  std::optional<security::TlsSession> tls_;
  bool sent_create_ = false;
  base::Bytes plain_;
  std::optional<std::uint32_t> create_response_;
  int create_responses_ = 0;
  std::vector<base::Bytes> received_;
};

}  // namespace kx_test
