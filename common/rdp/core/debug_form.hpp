// One-line debug forms of the connection PDUs, for the "Received"/"Send" log events of the
// connection sequences. Secrets never appear: the Client Info password and the multitransport
// security cookie are shown only as present or absent, user data only by its length.
#pragma once

#include <string>

#include "common/rdp/core/autodetect.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/licensing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/x224.hpp"

namespace rdp::core {

std::string debug_string(const ConnectionRequest& pdu);
std::string debug_string(const ConnectionConfirm& pdu);
std::string debug_string(const McsDomainPdu& pdu);
std::string debug_string(const ClientGccBlocks& blocks);
std::string debug_string(const ServerGccBlocks& blocks);
std::string debug_string(const ClientConnectInitial& pdu);
std::string debug_string(const ServerConnectResponse& pdu);
std::string debug_string(const ClientInfoPdu& pdu);
std::string debug_string(const LicensingPdu& pdu);
std::string debug_string(const InitiateMultitransportRequest& pdu);
std::string debug_string(const InitiateMultitransportResponse& pdu);
std::string debug_string(const RttMeasureRequest& pdu);
std::string debug_string(const RttMeasureResponse& pdu);

}  // namespace rdp::core
