// Client-side PDUs of the connection sequence, framed as a client sends them; shared by the
// acceptor's tests, fuzz target and benchmark.
#pragma once

#include "common/base/bytes.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"

namespace kx_test {

// An MCS domain PDU in TPKT + X.224 Data.
inline base::Bytes mcs_frame(const rdp::core::McsDomainPdu& pdu) {
  base::ByteWriter w;
  (void)rdp::core::encode_mcs_frame(w, pdu);
  return w.take();
}

// User data in an MCS Send Data Request from user 1002 on `channel`.
inline base::Bytes send_data(std::uint16_t channel, base::ByteView user_data) {
  rdp::core::SendDataRequest sdr;
  sdr.initiator = 1002;
  sdr.channel_id = channel;
  sdr.user_data = user_data;
  return mcs_frame(sdr);
}

// A share-control PDU on the I/O channel.
inline base::Bytes share_control(rdp::core::ShareControlPdu pdu) {
  auto bytes = rdp::core::encode_share_control(rdp::core::ShareControlMessage{1002, 0x103ea, std::move(pdu)});
  return send_data(1003, bytes ? *bytes : base::Bytes{});
}

// A share-data PDU on the I/O channel.
inline base::Bytes share_data(rdp::core::ShareDataPdu pdu) {
  return share_control(rdp::core::ShareControlPdu(rdp::core::make_share_data(1002, 0x103ea, std::move(pdu)).pdu));
}

}  // namespace kx_test
