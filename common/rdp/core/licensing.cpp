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

namespace {

constexpr std::size_t kMaxScopes = 256;

base::Status write_blob(base::ByteWriter& w, std::uint16_t type, base::ByteView data,
                        std::string_view what) {
  if (data.size() > 0xFFFF) return base::Error::msg("licensing PDU: {}: blob too long", what);
  w.u16le(type);
  w.u16le(static_cast<std::uint16_t>(data.size()));
  w.bytes(data);
  return {};
}

LicenseBlob read_blob(base::ByteReader& r, std::string_view what) {
  LicenseBlob b;
  b.type = r.u16le(what);
  std::uint16_t len = r.u16le(what);
  auto data = r.bytes(len, what);
  b.data.assign(data.begin(), data.end());
  return b;
}

base::ByteView read_counted(base::ByteReader& r, std::string_view what) {
  std::uint32_t n = r.u32le(what);
  if (!r.ok()) return {};
  if (n > r.remaining()) {
    r.fail(what, "length beyond the message");
    return {};
  }
  return r.bytes(n, what);
}

}  // namespace

base::Status ServerLicenseRequest::encode(base::ByteWriter& w) const {
  w.bytes(base::ByteView(server_random.data(), server_random.size()));
  w.u32le(product_version);
  w.u32le(static_cast<std::uint32_t>(company_name.size()));
  w.bytes(company_name);
  w.u32le(static_cast<std::uint32_t>(product_id.size()));
  w.bytes(product_id);
  KX_TRY(write_blob(w, key_exchange_list.type, key_exchange_list.data, "KeyExchangeList"));
  KX_TRY(write_blob(w, server_certificate.type, server_certificate.data, "ServerCertificate"));
  w.u32le(static_cast<std::uint32_t>(scopes.size()));
  for (const auto& s : scopes) KX_TRY(write_blob(w, s.type, s.data, "ScopeList"));
  return {};
}

base::Result<ServerLicenseRequest> ServerLicenseRequest::decode(base::ByteView body) {
  base::ByteReader r(body, "SERVER_LICENSE_REQUEST");
  ServerLicenseRequest q;
  auto random = r.bytes(32, "ServerRandom");
  if (r.ok()) std::copy(random.begin(), random.end(), q.server_random.begin());
  q.product_version = r.u32le("ProductInfo.dwVersion");
  auto company = read_counted(r, "ProductInfo.cbCompanyName");
  q.company_name.assign(company.begin(), company.end());
  auto product = read_counted(r, "ProductInfo.cbProductId");
  q.product_id.assign(product.begin(), product.end());
  q.key_exchange_list = read_blob(r, "KeyExchangeList");
  q.server_certificate = read_blob(r, "ServerCertificate");
  std::uint32_t count = r.u32le("ScopeList.ScopeCount");
  if (!r.ok()) return r.error();
  if (count > kMaxScopes) return base::Error::msg("SERVER_LICENSE_REQUEST: ScopeCount {} is too large", count);
  for (std::uint32_t i = 0; i < count; ++i) q.scopes.push_back(read_blob(r, "ScopeList"));
  if (!r.ok()) return r.error();
  return q;
}

base::Status ClientNewLicenseRequest::encode(base::ByteWriter& w) const {
  w.u32le(key_exchange_alg);
  w.u32le(platform_id);
  w.bytes(base::ByteView(client_random.data(), client_random.size()));
  KX_TRY(write_blob(w, kBbRandomBlob, encrypted_premaster_secret, "EncryptedPreMasterSecret"));
  std::string user = user_name + '\0';
  std::string machine = machine_name + '\0';
  KX_TRY(write_blob(w, kBbClientUserNameBlob,
                    base::ByteView(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()),
                    "ClientUserName"));
  KX_TRY(write_blob(w, kBbClientMachineNameBlob,
                    base::ByteView(reinterpret_cast<const std::uint8_t*>(machine.data()), machine.size()),
                    "ClientMachineName"));
  return {};
}

base::Result<ClientNewLicenseRequest> ClientNewLicenseRequest::decode(base::ByteView body) {
  base::ByteReader r(body, "CLIENT_NEW_LICENSE_REQUEST");
  ClientNewLicenseRequest q;
  q.key_exchange_alg = r.u32le("PreferredKeyExchangeAlg");
  q.platform_id = r.u32le("PlatformId");
  auto random = r.bytes(32, "ClientRandom");
  if (r.ok()) std::copy(random.begin(), random.end(), q.client_random.begin());
  auto secret = read_blob(r, "EncryptedPreMasterSecret");
  auto user = read_blob(r, "ClientUserName");
  auto machine = read_blob(r, "ClientMachineName");
  if (!r.ok()) return r.error();
  q.encrypted_premaster_secret = std::move(secret.data);
  auto text = [](const base::Bytes& b) {
    std::string s(b.begin(), b.end());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  };
  q.user_name = text(user.data);
  q.machine_name = text(machine.data);
  return q;
}

base::Result<ProprietaryPublicKey> proprietary_public_key(base::ByteView cert) {
  base::ByteReader r(cert, "SERVER_CERTIFICATE");
  std::uint32_t version = r.u32le("dwVersion");
  if (!r.ok()) return r.error();
  if ((version & 0x7FFFFFFF) != 1)
    return base::Error::msg("SERVER_CERTIFICATE: dwVersion {} is not a proprietary certificate",
                            version & 0x7FFFFFFF);
  r.skip(8, "dwSigAlgId, dwKeyAlgId");
  std::uint16_t blob_type = r.u16le("wPublicKeyBlobType");
  std::uint16_t blob_len = r.u16le("wPublicKeyBlobLen");
  base::ByteReader k = r.sub(blob_len, "PublicKeyBlob");
  if (!r.ok()) return r.error();
  if (blob_type != 0x0006) return base::Error::msg("SERVER_CERTIFICATE: wPublicKeyBlobType {}", blob_type);
  std::uint32_t magic = k.u32le("magic");
  std::uint32_t keylen = k.u32le("keylen");
  ProprietaryPublicKey key;
  key.bit_length = k.u32le("bitlen");
  k.skip(4, "datalen");
  key.exponent = k.u32le("pubExp");
  if (!k.ok()) return k.error();
  if (magic != 0x31415352) return base::Error("RSA_PUBLIC_KEY: magic is not RSA1");
  if (keylen < 8 || keylen > 1024) return base::Error::msg("RSA_PUBLIC_KEY: keylen {}", keylen);
  auto modulus = k.bytes(keylen, "modulus");
  if (!k.ok()) return k.error();
  key.modulus.assign(modulus.begin(), modulus.end());
  return key;
}

}  // namespace rdp::core
