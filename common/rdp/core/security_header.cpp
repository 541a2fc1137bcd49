#include "common/rdp/core/security_header.hpp"

namespace rdp::core {

base::Result<BasicSecurityHeader> BasicSecurityHeader::decode(base::ByteReader& r,
                                                              std::string_view what,
                                                              std::uint16_t required_flag) {
  BasicSecurityHeader h;
  h.flags = r.u16le("securityHeader.flags");
  h.flags_hi = r.u16le("securityHeader.flagsHi");
  if (!r.ok()) return r.error().context(std::string(what));
  if (h.flags & kSecEncrypt)
    return base::Error::msg(
        "{}: securityHeader.flags: encrypted PDUs (SEC_ENCRYPT) are not supported", what);
  if (required_flag != 0 && (h.flags & required_flag) == 0)
    return base::Error::msg("{}: securityHeader.flags: 0x{:04X} lacks 0x{:04X}", what, h.flags,
                            required_flag);
  return h;
}

}  // namespace rdp::core
