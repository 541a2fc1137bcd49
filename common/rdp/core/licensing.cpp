#include "common/rdp/core/licensing.hpp"

namespace rdp::core {

LicensingPdu LicensingPdu::valid_client() {
  LicensingPdu p;
  p.error = LicenseErrorMessage{};
  return p;
}

base::Status LicensingPdu::encode(base::ByteWriter& w) const {
  std::size_t body_size = error ? 12 + error->blob.size() : body.size();
  if (error && msg_type != kLicenseErrorAlert)
    return base::Error("licensing PDU: an error message needs bMsgType ERROR_ALERT");
  if (error && error->blob.size() > 0xFFFF)
    return base::Error("licensing PDU: bbErrorInfo: blob too long");
  if (body_size + 4 > 0xFFFF) return base::Error("licensing PDU: wMsgSize: message too long");
  security.encode(w);
  w.u8(msg_type);
  w.u8(flags);
  w.u16le(static_cast<std::uint16_t>(body_size + 4));
  if (error) {
    w.u32le(error->error_code);
    w.u32le(error->state_transition);
    w.u16le(error->blob_type);
    w.u16le(static_cast<std::uint16_t>(error->blob.size()));
    w.bytes(error->blob);
  } else {
    w.bytes(body);
  }
  return {};
}

base::Result<LicensingPdu> LicensingPdu::decode(base::ByteView data) {
  base::ByteReader r(data, "licensing PDU");
  LicensingPdu p;
  p.security = KX_TRY(BasicSecurityHeader::decode(r, "licensing PDU", kSecLicensePkt));
  p.msg_type = r.u8("bMsgType");
  p.flags = r.u8("flags");
  std::uint16_t size = r.u16le("wMsgSize");
  if (!r.ok()) return r.error();
  if (size < 4) return base::Error::msg("licensing PDU: wMsgSize: {} is below 4", size);
  base::ByteReader m = r.sub(size - 4u, "wMsgSize");
  if (!r.ok()) return r.error();
  if (p.msg_type == kLicenseErrorAlert) {
    LicenseErrorMessage e;
    e.error_code = m.u32le("dwErrorCode");
    e.state_transition = m.u32le("dwStateTransition");
    e.blob_type = m.u16le("wBlobType");
    std::uint16_t blob_len = m.u16le("wBlobLen");
    auto blob = m.bytes(blob_len, "blobData");
    if (!m.ok()) return m.error();
    e.blob.assign(blob.begin(), blob.end());
    p.error = std::move(e);
  } else {
    auto rest = m.rest();
    p.body.assign(rest.begin(), rest.end());
  }
  return p;
}

}  // namespace rdp::core
