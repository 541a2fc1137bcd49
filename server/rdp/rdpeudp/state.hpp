// The server side of one RDPEUDP flow with one client address: answers the client's SYN, turns
// received datagrams into an ordered (reliable) or as-arrived (lossy) stream of payloads, cuts
// outbound bytes into sequenced data datagrams, acknowledges and retransmits.
//
// A pure state machine: no socket, no clock, no locks. The listener owns one state per client
// address and calls it with the current time (milliseconds on its own clock) for every received
// datagram, every piece of outbound bytes and every retransmission tick; it sends what comes back.
//
// Everything the state holds is bounded: payloads ahead of the next expected number are kept only
// within the advertised receive window, unacknowledged datagrams within the peer's window and a
// cap, and the send buffer within a byte limit (an enqueue past it fails the flow instead of
// dropping bytes from a reliable stream). Retransmissions back off exponentially per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/rdp/rdpeudp/rdpeudp.hpp"

namespace tessel::rdpeudp {

enum class DeliveryMode : std::uint8_t {
  Reliable,  // UdpFecR: in order, retransmitted until acknowledged, within the peer's window
  Lossy,     // UdpFecL: delivered as it arrives, sent once (twice with duplication)
};

struct StateConfig {
  DeliveryMode mode = DeliveryMode::Reliable;
  bool duplicate = false;  // lossy only: every new data datagram is sent twice
  std::uint64_t rto_ms = 300;
  std::uint32_t local_isn = 0;
  std::uint16_t recv_window = 64;
  std::uint16_t mtu = 1232;
  // Limits that keep a misbehaving peer from growing memory.
  std::uint64_t rto_max_ms = 4800;  // back-off ceiling per datagram
  size_t max_unacked = 256;         // datagrams in flight, whatever the peer's window says
  size_t max_send_buffer = 8u * 1024 * 1024;  // bytes not yet cut into datagrams
};

struct StepOutput {
  std::vector<base::Bytes> delivered;  // payloads for the upper layer, in order
  std::vector<base::Bytes> datagrams;  // datagrams to send to the client, in order
  std::uint64_t retransmits = 0;       // how many of them are retransmissions
  bool syn_retransmit = false;         // always false: the state never sends a SYN of its own
};

class RdpeudpState {
 public:
  explicit RdpeudpState(const StateConfig& config);

  // One received datagram (or none on a timer tick): acknowledgement, delivery, then whatever is
  // due to be sent. A datagram that does not decode is ignored; the output phase still runs.
  StepOutput step(std::uint64_t now, const base::ByteView* datagram = nullptr);
  StepOutput step(std::uint64_t now, base::ByteView datagram) { return step(now, &datagram); }
  // Outbound bytes; sent at once when established and the window allows, kept otherwise.
  StepOutput enqueue(std::uint64_t now, base::ByteView bytes);
  // The handshake completed before this state existed: the listener answered the SYN itself
  // (with this state's local_isn) and a datagram acknowledging that SYN+ACK has arrived. The state
  // takes the SYN's parameters as if it had answered it and is established; the proving datagram
  // is then stepped like any other.
  void adopt_handshake(std::uint32_t peer_isn, rdp::rdpeudp::UdpVersion version, std::uint16_t mtu);

  // Established once an acknowledgement of the SYN+ACK arrived: the client's address is then
  // verified (it saw our initial sequence number). Before that only SYN+ACKs go out.
  bool is_established() const { return established_; }
  bool syn_received() const { return syn_received_; }
  rdp::rdpeudp::UdpVersion version() const { return version_; }
  // Set when an enqueue would have overrun the send buffer: the flow can no longer carry its
  // stream without loss and must be torn down (the session falls back to TCP).
  bool failed() const { return failed_; }

  // For tests and the listener's accounting.
  size_t unacked_count() const { return unacked_.size(); }
  size_t reorder_count() const { return reorder_.size(); }
  size_t send_buffer_bytes() const { return send_buffer_.size(); }
  std::uint16_t peer_window() const { return peer_window_; }
  std::uint16_t mtu() const { return mtu_; }
  std::uint32_t next_send_seq() const { return next_send_seq_; }

 private:
  struct Unacked {
    base::Bytes payload;
    std::uint64_t last_sent = 0;
    std::uint64_t rto = 0;  // current timeout of this datagram, doubled at each retransmission
    std::uint32_t seq = 0;
  };

  void handle(std::uint64_t now, const rdp::rdpeudp::Datagram& d, StepOutput& out);
  void receive_source(const rdp::rdpeudp::SourcePayload& sp, StepOutput& out);
  void output_phase(std::uint64_t now, StepOutput& out);
  std::uint32_t ack_value() const;
  std::vector<rdp::rdpeudp::AckVectorElement> ack_vector() const;
  base::Bytes data_datagram(std::uint32_t seq, base::ByteView payload) const;
  base::Bytes ack_datagram() const;
  base::Bytes syn_ack() const;
  void note_lossy_arrival(std::uint32_t s);

  StateConfig config_;
  std::uint16_t mtu_;
  std::deque<std::uint8_t> send_buffer_;
  std::deque<Unacked> unacked_;
  std::map<std::uint32_t, base::Bytes> reorder_;
  std::uint32_t next_send_seq_;
  std::uint32_t peer_isn_ = 0;
  std::uint32_t next_recv_seq_ = 0;
  bool recv_seq_known_ = false;
  std::uint16_t peer_window_ = 1;
  bool ack_pending_ = false;
  bool syn_received_ = false;
  bool established_ = false;
  bool failed_ = false;
  rdp::rdpeudp::UdpVersion version_ = rdp::rdpeudp::UdpVersion::V1;
  // Lossy mode: which of the recv_window numbers ending at next_recv_seq - 1 arrived (front is
  // the oldest), so the ack vector reports only what really arrived.
  std::deque<bool> lossy_seen_;
};

// The SYN+ACK answering a SYN with `peer_isn` (20 bytes; the listener pads it): SYN, ACK and
// SYNEX, `mtu` both ways, `version`, no cookie hash.
base::Bytes encode_syn_ack(std::uint32_t peer_isn, std::uint32_t local_isn,
                           std::uint16_t recv_window, std::uint16_t mtu,
                           rdp::rdpeudp::UdpVersion version);

// Serial-number order: a is at or after b when the signed 32-bit difference is not negative.
inline bool seq_at_or_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

}  // namespace tessel::rdpeudp
