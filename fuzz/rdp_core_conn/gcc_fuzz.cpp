// GCC Conference Create Request/Response and the settings blocks, alone and inside MCS frames.
#include <cstdint>

#include "common/rdp/core/gcc.hpp"
#include "roundtrip.hpp"

using namespace rdp::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView in(data, size);
  if (auto b = ClientGccBlocks::decode(in); b.ok())
    check_round_trip(*b, ClientGccBlocks::decode, "client blocks");
  if (auto b = ServerGccBlocks::decode(in); b.ok())
    check_round_trip(*b, ServerGccBlocks::decode, "server blocks");
  if (auto r = ConferenceCreateRequest::decode(in); r.ok())
    check_round_trip(*r, ConferenceCreateRequest::decode, "Conference Create Request");
  if (auto r = ConferenceCreateResponse::decode(in); r.ok())
    check_round_trip(*r, ConferenceCreateResponse::decode, "Conference Create Response");
  if (auto r = ClientConnectInitial::decode(in); r.ok())
    check_round_trip(*r, ClientConnectInitial::decode, "Connect Initial frame");
  if (auto r = ServerConnectResponse::decode(in); r.ok())
    check_round_trip(*r, ServerConnectResponse::decode, "Connect Response frame");
  return 0;
}
