#include "common/rdp/rdpemt/rdpemt.hpp"

#include <algorithm>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::rdpemt {
namespace {

std::uint16_t le16(base::ByteView b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(base::ByteView b, size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace

base::Result<TunnelHeader> TunnelHeader::decode(base::ByteView bytes) {
  if (bytes.size() < 4) return rdp::not_enough_bytes("TunnelHeader", bytes.size(), 4);
  TunnelHeader h;
  h.action = bytes[0] & 0x0F;
  h.flags = static_cast<std::uint8_t>(bytes[0] >> 4);
  h.payload_length = le16(bytes, 1);
  h.header_length = bytes[3];
  if (h.header_length < 4) return rdp::invalid_field("TunnelHeader", "HeaderLength", "below the 4-byte minimum");
  if (bytes.size() < h.header_length) return rdp::not_enough_bytes("TunnelHeader", bytes.size() - 4, h.header_length - 4u);
  return h;
}

void TunnelHeader::encode(base::ByteWriter& w) const {
  w.u8(static_cast<std::uint8_t>((action & 0x0F) | (flags << 4)));
  w.u16le(payload_length);
  w.u8(header_length);
}

base::Result<TunnelCreateRequest> TunnelCreateRequest::decode(base::ByteView bytes) {
  auto hr = TunnelHeader::decode(bytes);
  if (!hr) return hr.error().context("TunnelCreateRequest");
  const TunnelHeader h = hr.value();
  if (h.action != kActionCreateRequest)
    return rdp::invalid_field("TunnelCreateRequest", "Action", "not a CREATEREQUEST");
  if (h.payload_length < 24)
    return rdp::invalid_field("TunnelCreateRequest", "PayloadLength", "too short for CREATEREQUEST");
  const size_t body = bytes.size() - h.header_length;
  if (body < 24) return rdp::not_enough_bytes("TunnelCreateRequest", body, 24);
  TunnelCreateRequest req;
  req.request_id = le32(bytes, h.header_length);
  std::copy_n(bytes.begin() + h.header_length + 8, 16, req.cookie.begin());
  req.total_length = size_t{h.header_length} + h.payload_length;
  return req;
}

base::Bytes TunnelCreateRequest::to_vec(std::uint32_t request_id, const SecurityCookie& cookie) {
  base::ByteWriter w;
  TunnelHeader{kActionCreateRequest, 0, 24, 4}.encode(w);
  w.u32le(request_id);
  w.u32le(0);
  w.bytes(base::ByteView(cookie));
  return w.take();
}

base::Bytes TunnelCreateResponse::to_vec(std::uint32_t hresult) {
  base::ByteWriter w;
  TunnelHeader{kActionCreateResponse, 0, 4, 4}.encode(w);
  w.u32le(hresult);
  return w.take();
}

base::Result<std::uint32_t> TunnelCreateResponse::decode(base::ByteView bytes) {
  auto hr = TunnelHeader::decode(bytes);
  if (!hr) return hr.error().context("TunnelCreateResponse");
  const TunnelHeader h = hr.value();
  if (h.action != kActionCreateResponse)
    return rdp::invalid_field("TunnelCreateResponse", "Action", "not a CREATERESPONSE");
  if (h.payload_length < 4)
    return rdp::invalid_field("TunnelCreateResponse", "PayloadLength", "too short for CREATERESPONSE");
  const size_t body = bytes.size() - h.header_length;
  if (body < 4) return rdp::not_enough_bytes("TunnelCreateResponse", body, 4);
  return le32(bytes, h.header_length);
}

base::Result<base::Bytes> encode_tunnel_data(base::ByteView payload) {
  if (payload.size() > kMaxTunnelPayload)
    return rdp::invalid_field("TunnelData", "PayloadLength", "payload longer than 65535 bytes");
  base::ByteWriter w;
  w.reserve(4 + payload.size());
  TunnelHeader{kActionData, 0, static_cast<std::uint16_t>(payload.size()), 4}.encode(w);
  w.bytes(payload);
  return w.take();
}

base::Result<base::ByteView> tunnel_data_payload(base::ByteView bytes) {
  auto hr = TunnelHeader::decode(bytes);
  if (!hr) return hr.error().context("TunnelData");
  const TunnelHeader h = hr.value();
  if (size_t{h.header_length} + h.payload_length > bytes.size())
    return rdp::invalid_field("TunnelData", "PayloadLength", "exceeds buffer");
  return bytes.subspan(h.header_length, h.payload_length);
}

base::Result<std::optional<size_t>> complete_pdu_length(base::ByteView buffered) {
  if (buffered.size() < 4) return std::optional<size_t>{};
  const std::uint8_t header_length = buffered[3];
  if (header_length < 4) return rdp::invalid_field("TunnelHeader", "HeaderLength", "below the 4-byte minimum");
  const size_t total = size_t{header_length} + le16(buffered, 1);
  if (buffered.size() < total) return std::optional<size_t>{};
  return std::optional<size_t>{total};
}

}  // namespace rdp::rdpemt
