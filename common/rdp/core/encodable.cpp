#include "common/rdp/core/encodable.hpp"

#include <cstring>

namespace rdp {

base::Result<base::Bytes> encode_to_vec(const Encodable& pdu) {
  base::Bytes out(pdu.size());
  KX_TRY(pdu.encode(out));
  return out;
}

base::Status RawEncodable::encode(std::span<std::uint8_t> out) const {
  if (out.size() < bytes_.size())
    return base::Error::msg("{}: not enough bytes (received {}, expected {})", name_, out.size(),
                            bytes_.size());
  if (!bytes_.empty()) std::memcpy(out.data(), bytes_.data(), bytes_.size());
  return {};
}

}  // namespace rdp
