// Client Info PDU and the other security-header PDUs of the connection sequence (licensing,
// multitransport, auto-detect RTT).
#include <cstdint>

#include "common/rdp/core/autodetect.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "roundtrip.hpp"

using namespace rdp::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  if (auto p = ClientInfoPdu::decode(in); p.ok())
    check_round_trip(*p, ClientInfoPdu::decode, "Client Info PDU");
  if (auto p = ClientInfo::decode(in); p.ok()) {
    (void)p->describe();
    check_round_trip(*p, ClientInfo::decode, "TS_INFO_PACKET");
  }
  if (auto p = LicensingPdu::decode(in); p.ok())
    check_round_trip(*p, LicensingPdu::decode, "licensing PDU");
  if (auto p = InitiateMultitransportRequest::decode(in); p.ok())
    check_round_trip(*p, InitiateMultitransportRequest::decode, "multitransport request");
  if (auto p = InitiateMultitransportResponse::decode(in); p.ok())
    check_round_trip(*p, InitiateMultitransportResponse::decode, "multitransport response");
  if (auto p = RttMeasureRequest::decode(in); p.ok())
    check_round_trip(*p, RttMeasureRequest::decode, "RTT request");
  if (auto p = RttMeasureResponse::decode(in); p.ok())
    check_round_trip(*p, RttMeasureResponse::decode, "RTT response");
  return 0;
}
