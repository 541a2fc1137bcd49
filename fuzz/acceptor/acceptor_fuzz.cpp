// Feeds client PDUs to the connection-sequence acceptor. The first input byte picks how many
// valid client PDUs are fed first (so every state is reached), the rest is a list of PDUs,
// each a 16-bit length and its bytes, fed in turn.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/client_pdus.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"
#include "server/rdp/acceptor/connection.hpp"

namespace {

namespace core = rdp::core;
using base::Bytes;
using namespace tessel::acceptor;




// A valid client side of the whole sequence (standard security, channels 1004 and 1005).
const std::vector<Bytes>& valid_prefix() {
  static const std::vector<Bytes> prefix = [] {
    std::vector<Bytes> p;
    base::ByteWriter w;
    core::ConnectionRequest req;
    req.negotiation = core::NegotiationRequest{0, 0};
    (void)req.encode(w);
    p.push_back(w.take());
    core::ClientConnectInitial ci;
    ci.gcc.blocks.core = core::ClientCoreData{};
    ci.gcc.blocks.security = core::ClientSecurityData{};
    ci.gcc.blocks.network = core::ClientNetworkData{{{"cliprdr", 0}, {"rdpsnd", 0}}};
    base::ByteWriter w2;
    (void)ci.encode(w2);
    p.push_back(w2.take());
    p.push_back(kx_test::mcs_frame(core::ErectDomainRequest{}));
    p.push_back(kx_test::mcs_frame(core::AttachUserRequest{}));
    for (std::uint16_t id : {1002, 1003, 1004, 1005}) p.push_back(kx_test::mcs_frame(core::ChannelJoinRequest{1002, id}));
    core::ClientInfoPdu info;
    base::ByteWriter w3;
    (void)info.encode(w3);
    p.push_back(kx_test::send_data(1003, w3.buffer()));
    core::ConfirmActivePdu confirm;
    confirm.capabilities = {core::GeneralCapability{}};
    p.push_back(kx_test::share_control(confirm));
    p.push_back(kx_test::share_data(core::SynchronizePdu{}));
    p.push_back(kx_test::share_data(core::ControlPdu{core::ControlAction::Cooperate, 0, 0}));
    p.push_back(kx_test::share_data(core::ControlPdu{core::ControlAction::RequestControl, 0, 0}));
    p.push_back(kx_test::share_data(core::FontListPdu{}));
    return p;
  }();
  return prefix;
}

// Steps with no input while the acceptor waits for none; false once it has failed or finished.
bool pump(Acceptor& acc) {
  for (int guard = 0; guard < 64; ++guard) {
    if (acc.state() == AcceptorStateKind::Consumed || acc.is_terminal()) return false;
    if (acc.reached_security_upgrade()) {
      acc.mark_security_upgrade_as_done();
      continue;
    }
    if (acc.should_perform_credssp()) {
      acc.mark_credssp_as_done();
      continue;
    }
    if (acc.next_pdu_hint() != PduHint::None) return true;
    Bytes out;
    base::ByteWriter w(out);
    if (!acc.step({}, w)) return false;
  }
  std::abort();  // a state that never waits for input would loop for ever
}

bool feed(Acceptor& acc, base::ByteView pdu) {
  if (!pump(acc)) return false;
  Bytes out;
  base::ByteWriter w(out);
  return acc.step(pdu, w).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Acceptor acc(0, {1024, 768}, {core::GeneralCapability{}, core::BitmapCapability{}}, std::nullopt,
               DesktopSize{8192, 8192});
  auto& prefix = valid_prefix();
  size_t n = data[0] % (prefix.size() + 1);
  for (size_t i = 0; i < n; ++i)
    if (!feed(acc, prefix[i])) return 0;
  base::ByteReader r(base::ByteView(data + 1, size - 1));
  while (r.remaining() >= 2) {
    std::uint16_t len = r.u16le("len");
    auto pdu = r.bytes(std::min<size_t>(len, r.remaining()), "pdu");
    if (!feed(acc, pdu)) break;
  }
  (void)acc.get_result();
  return 0;
}
