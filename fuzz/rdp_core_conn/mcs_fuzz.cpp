// MCS domain PDUs, Connect-Initial/Response and the X.224 connection PDUs.
#include <cstdint>

#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/x224.hpp"
#include "roundtrip.hpp"

using namespace rdp::core;

namespace {
struct PduBox {
  McsDomainPdu pdu;
  base::Status encode(base::ByteWriter& w) const { return encode_mcs_pdu(w, pdu); }
  bool operator==(const PduBox& o) const { return pdu == o.pdu; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  if (auto p = decode_mcs_pdu(in); p.ok())
    check_round_trip(
        PduBox{*p},
        [](base::ByteView v) -> base::Result<PduBox> {
          auto r = decode_mcs_pdu(v);
          if (!r.ok()) return std::move(r).take_error();
          return PduBox{*r};
        },
        "MCS domain PDU");
  if (auto ci = McsConnectInitial::decode(in); ci.ok())
    check_round_trip(*ci, McsConnectInitial::decode, "MCS Connect Initial");
  if (auto cr = McsConnectResponse::decode(in); cr.ok())
    check_round_trip(*cr, McsConnectResponse::decode, "MCS Connect Response");
  if (auto req = ConnectionRequest::decode(in); req.ok())
    check_round_trip(*req, ConnectionRequest::decode, "X.224 Connection Request");
  if (auto cc = ConnectionConfirm::decode(in); cc.ok())
    check_round_trip(*cc, ConnectionConfirm::decode, "X.224 Connection Confirm");
  return 0;
}
