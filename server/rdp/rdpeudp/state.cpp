#include "server/rdp/rdpeudp/state.hpp"

#include <algorithm>

namespace tessel::rdpeudp {

namespace u = rdp::rdpeudp;

namespace {

constexpr std::uint16_t kMinMtu = 1132;
constexpr size_t kFixedHeaderBytes = 16;  // FEC header and source payload header

std::vector<u::AckVectorElement> runs_of(std::uint8_t state, std::uint32_t count) {
  std::vector<u::AckVectorElement> out;
  while (count > 0) {
    std::uint8_t len = static_cast<std::uint8_t>(std::min<std::uint32_t>(count, 63));
    out.push_back({state, len});
    count -= len;
  }
  return out;
}

}  // namespace

RdpeudpState::RdpeudpState(const StateConfig& config)
    : config_(config), mtu_(config.mtu), next_send_seq_(config.local_isn + 1) {
  if (config_.mode != DeliveryMode::Lossy) config_.duplicate = false;
  if (config_.rto_max_ms < config_.rto_ms) config_.rto_max_ms = config_.rto_ms;
}

StepOutput RdpeudpState::step(std::uint64_t now, const base::ByteView* datagram) {
  StepOutput out;
  if (datagram) {
    auto d = u::Datagram::decode(*datagram);
    if (d) handle(now, *d, out);
  }
  output_phase(now, out);
  return out;
}

StepOutput RdpeudpState::enqueue(std::uint64_t now, base::ByteView bytes) {
  StepOutput out;
  if (send_buffer_.size() + bytes.size() > config_.max_send_buffer) {
    // Dropping bytes from the middle of a TLS stream would corrupt it; the flow is failed instead.
    failed_ = true;
  } else {
    send_buffer_.insert(send_buffer_.end(), bytes.begin(), bytes.end());
  }
  output_phase(now, out);
  return out;
}

void RdpeudpState::handle(std::uint64_t /*now*/, const u::Datagram& d, StepOutput& out) {
  if (d.syn) {
    peer_window_ = std::max<std::uint16_t>({peer_window_, d.fec.receive_window_size, 1});
    peer_isn_ = d.syn->initial_sequence_number;
    // The highest version both sides speak: this side stops at version 2 (RDP-UDP2 is not
    // built), and a SYN without a version speaks version 1.
    version_ = d.syn_ex ? std::min(d.syn_ex->version, u::UdpVersion::V2) : u::UdpVersion::V1;
    // Honour the client's MTU (within the protocol's range) when it is below ours. Only the first
    // SYN sets it: datagrams already cut for it may still be retransmitted.
    if (!established_) {
      std::uint16_t announced = std::min(d.syn->upstream_mtu, d.syn->downstream_mtu);
      announced = std::max(announced, kMinMtu);
      mtu_ = std::min(config_.mtu, announced);
    }
    if (!recv_seq_known_) {
      next_recv_seq_ = peer_isn_ + 1;
      recv_seq_known_ = true;
    }
    syn_received_ = true;
    out.datagrams.push_back(syn_ack());
  } else {
    // Until the client's acknowledgement covers the SYN+ACK (the three-way handshake), its
    // address is unverified: nothing it sends is taken, acknowledged or answered.
    if (!established_) {
      if (!syn_received_ || !(d.fec.flags & u::kAck) || d.fec.sn_source_ack != config_.local_isn)
        return;
      established_ = true;
    }
    peer_window_ = d.fec.receive_window_size ? d.fec.receive_window_size : std::uint16_t{1};
  }
  if (!established_) return;
  // Cumulative acknowledgement through snSourceAck.
  while (!unacked_.empty() && seq_at_or_after(d.fec.sn_source_ack, unacked_.front().seq))
    unacked_.pop_front();
  if (d.source) receive_source(*d.source, out);
}

void RdpeudpState::note_lossy_arrival(std::uint32_t s) {
  const size_t window = std::max<size_t>(config_.recv_window, 1);
  if (seq_at_or_after(s, next_recv_seq_)) {
    std::uint32_t gap = s - next_recv_seq_;
    if (gap >= window) {
      lossy_seen_.clear();
      gap = static_cast<std::uint32_t>(window - 1);
    }
    lossy_seen_.insert(lossy_seen_.end(), gap, false);
    lossy_seen_.push_back(true);
    while (lossy_seen_.size() > window) lossy_seen_.pop_front();
    next_recv_seq_ = s + 1;
  } else {
    std::uint32_t back = next_recv_seq_ - s;  // 1 = the newest entry
    if (back <= lossy_seen_.size()) lossy_seen_[lossy_seen_.size() - back] = true;
  }
}

void RdpeudpState::receive_source(const u::SourcePayload& sp, StepOutput& out) {
  const std::uint32_t s = sp.header.sn_source_start;
  if (!recv_seq_known_) {
    next_recv_seq_ = s;
    recv_seq_known_ = true;
  }
  ack_pending_ = true;
  if (config_.mode == DeliveryMode::Lossy) {
    out.delivered.push_back(sp.payload);
    note_lossy_arrival(s);
    return;
  }
  if (s == next_recv_seq_) {
    out.delivered.push_back(sp.payload);
    for (;;) {
      ++next_recv_seq_;
      auto it = reorder_.find(next_recv_seq_);
      if (it == reorder_.end()) break;
      out.delivered.push_back(std::move(it->second));
      reorder_.erase(it);
    }
  } else if (seq_at_or_after(s, next_recv_seq_)) {
    // Kept only within the window we advertise; a payload beyond it is dropped (the client
    // retransmits it once the window has moved).
    if (s - next_recv_seq_ < config_.recv_window) reorder_.try_emplace(s, sp.payload);
  }
  // A payload before next_recv_seq was already delivered: dropped.
}

std::uint32_t RdpeudpState::ack_value() const {
  return recv_seq_known_ ? next_recv_seq_ - 1 : 0xFFFFFFFFu;
}

std::vector<u::AckVectorElement> RdpeudpState::ack_vector() const {
  if (!recv_seq_known_) return {};
  if (config_.mode == DeliveryMode::Lossy) {
    std::vector<u::AckVectorElement> out;
    size_t i = 0;
    while (i < lossy_seen_.size()) {
      size_t j = i;
      while (j < lossy_seen_.size() && lossy_seen_[j] == lossy_seen_[i] && j - i < 63) ++j;
      out.push_back(
          {static_cast<std::uint8_t>(lossy_seen_[i] ? 0 : 3), static_cast<std::uint8_t>(j - i)});
      i = j;
    }
    return out;
  }
  std::uint32_t count = next_recv_seq_ == peer_isn_ ? 0 : next_recv_seq_ - peer_isn_ - 1;
  return runs_of(0, std::min<std::uint32_t>(config_.recv_window, count));
}

base::Bytes encode_syn_ack(std::uint32_t peer_isn, std::uint32_t local_isn,
                           std::uint16_t recv_window, std::uint16_t mtu, u::UdpVersion version) {
  u::Datagram d;
  d.fec = {peer_isn, recv_window, static_cast<std::uint16_t>(u::kSyn | u::kAck | u::kSynEx)};
  d.syn = u::SynData{local_isn, mtu, mtu};
  d.syn_ex = u::SynDataEx{0x0001, version, std::nullopt};
  return std::move(d.encode()).value();
}

base::Bytes RdpeudpState::syn_ack() const {
  return encode_syn_ack(peer_isn_, config_.local_isn, config_.recv_window, mtu_, version_);
}

void RdpeudpState::adopt_handshake(std::uint32_t peer_isn, u::UdpVersion version,
                                   std::uint16_t mtu) {
  peer_isn_ = peer_isn;
  version_ = version;
  mtu_ = std::min(config_.mtu, mtu);
  next_recv_seq_ = peer_isn + 1;
  recv_seq_known_ = true;
  syn_received_ = true;
  established_ = true;
}

base::Bytes RdpeudpState::data_datagram(std::uint32_t seq, base::ByteView payload) const {
  u::Datagram d;
  d.fec = {ack_value(), config_.recv_window, static_cast<std::uint16_t>(u::kAck | u::kData)};
  d.ack_vector = ack_vector();
  d.source = u::SourcePayload{{seq, seq}, base::Bytes(payload.begin(), payload.end())};
  return std::move(d.encode()).value();
}

base::Bytes RdpeudpState::ack_datagram() const {
  u::Datagram d;
  d.fec = {ack_value(), config_.recv_window, u::kAck};
  d.ack_vector = ack_vector();
  return std::move(d.encode()).value();
}

void RdpeudpState::output_phase(std::uint64_t now, StepOutput& out) {
  if (!established_) return;
  bool sent = false;
  for (auto& e : unacked_) {
    if (now - e.last_sent < e.rto) continue;
    e.last_sent = now;
    e.rto = std::min(e.rto * 2, config_.rto_max_ms);
    out.datagrams.push_back(data_datagram(e.seq, e.payload));
    ++out.retransmits;
    sent = true;
  }
  // Every data datagram fits the MTU: the payload gets what the headers and this phase's ack
  // vector leave (1212 bytes with a 1232-byte MTU and the usual 4-byte vector).
  const size_t headers = kFixedHeaderBytes + u::AckVectorHeader{ack_vector()}.encoded_size();
  const size_t segment = mtu_ > headers ? mtu_ - headers : 1;
  const size_t window = std::min<size_t>(peer_window_, config_.max_unacked);
  while (!send_buffer_.empty() &&
         (config_.mode == DeliveryMode::Lossy || unacked_.size() < window)) {
    size_t n = std::min(segment, send_buffer_.size());
    base::Bytes chunk(send_buffer_.begin(), send_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    std::uint32_t seq = next_send_seq_++;
    base::Bytes dg = data_datagram(seq, chunk);
    if (config_.duplicate) out.datagrams.push_back(dg);
    out.datagrams.push_back(std::move(dg));
    if (config_.mode == DeliveryMode::Reliable)
      unacked_.push_back({std::move(chunk), now, config_.rto_ms, seq});
    sent = true;
  }
  if (!sent && ack_pending_) {
    out.datagrams.push_back(ack_datagram());
    sent = true;
  }
  if (sent) ack_pending_ = false;
}

}  // namespace tessel::rdpeudp
