#include "common/rdp/core/share.hpp"

#include <fmt/format.h>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"

namespace rdp::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::uint16_t kFlowMarker = 0x8000;
constexpr std::uint8_t kPacketCompressed = 0x20;

std::uint16_t control_type(const ShareControlPdu& pdu) {
  return std::visit(Overload{
                        [](const DemandActivePdu&) { return std::uint16_t{0x1}; },
                        [](const ConfirmActivePdu&) { return std::uint16_t{0x3}; },
                        [](const DeactivateAllPdu&) { return std::uint16_t{0x6}; },
                        [](const ShareDataMessage&) { return std::uint16_t{0x7}; },
                        [](const FlowPdu&) { return std::uint16_t{0}; },
                        [](const UnknownShareControlPdu& p) {
                          return static_cast<std::uint16_t>(p.pdu_type & 0xF);
                        },
                    },
                    pdu);
}

base::Status write_caps_block(const std::vector<CapabilitySet>& caps, base::ByteWriter& w,
                              size_t combined_length_at) {
  if (caps.size() > 0xFFFF)
    return base::Error::msg("numberCapabilities: {} sets exceed 65535", caps.size());
  const size_t start = w.size();
  w.u16le(static_cast<std::uint16_t>(caps.size()));
  w.u16le(0);  // pad2Octets
  KX_TRY(encode_capability_sets(caps, w));
  const size_t combined = w.size() - start;
  if (combined > 0xFFFF)
    return base::Error::msg("lengthCombinedCapabilities: {} exceeds 65535", combined);
  w.patch_u16le(combined_length_at, static_cast<std::uint16_t>(combined));
  return {};
}

base::Status write_source_descriptor_length(const base::Bytes& sd, base::ByteWriter& w) {
  if (sd.size() > 0xFFFF)
    return base::Error::msg("lengthSourceDescriptor: {} exceeds 65535", sd.size());
  w.u16le(static_cast<std::uint16_t>(sd.size()));
  return {};
}

base::Result<std::vector<CapabilitySet>> read_caps_block(base::ByteReader& r,
                                                         std::uint16_t combined) {
  auto block = r.sub(combined, "capabilitySets");
  std::uint16_t count = block.u16le("numberCapabilities");
  block.skip(2, "pad2Octets");
  if (!block.ok()) return block.error();
  return decode_capability_sets(block.rest(), count);
}

base::Result<ShareControlPdu> read_demand_active(base::ByteReader& r) {
  DemandActivePdu p;
  std::uint16_t sd_len = r.u16le("lengthSourceDescriptor");
  std::uint16_t combined = r.u16le("lengthCombinedCapabilities");
  auto sd = r.bytes(sd_len, "sourceDescriptor");
  p.source_descriptor.assign(sd.begin(), sd.end());
  if (!r.ok()) return r.error();
  p.capabilities = KX_TRY(read_caps_block(r, combined));
  if (!r.ok()) return r.error();
  // Old servers end the PDU before sessionId.
  if (r.remaining() >= 4) p.session_id = r.u32le("sessionId");
  return ShareControlPdu{std::move(p)};
}

base::Result<ShareControlPdu> read_confirm_active(base::ByteReader& r) {
  ConfirmActivePdu p;
  p.originator_id = r.u16le("originatorId");
  std::uint16_t sd_len = r.u16le("lengthSourceDescriptor");
  std::uint16_t combined = r.u16le("lengthCombinedCapabilities");
  auto sd = r.bytes(sd_len, "sourceDescriptor");
  p.source_descriptor.assign(sd.begin(), sd.end());
  if (!r.ok()) return r.error();
  p.capabilities = KX_TRY(read_caps_block(r, combined));
  if (!r.ok()) return r.error();
  return ShareControlPdu{std::move(p)};
}

base::Result<ShareControlPdu> read_deactivate_all(base::ByteReader& r) {
  DeactivateAllPdu p;
  p.source_descriptor.clear();
  // Some servers send the PDU without the source descriptor.
  if (r.remaining() >= 2) {
    std::uint16_t sd_len = r.u16le("lengthSourceDescriptor");
    auto sd = r.bytes(sd_len, "sourceDescriptor");
    p.source_descriptor.assign(sd.begin(), sd.end());
  }
  if (!r.ok()) return r.error();
  return ShareControlPdu{std::move(p)};
}

base::Result<ShareControlPdu> read_data(base::ByteReader& r) {
  ShareDataMessage m;
  r.skip(1, "pad1");
  m.stream_id = static_cast<StreamPriority>(r.u8("streamId"));
  r.u16le("uncompressedLength");
  std::uint8_t type2 = r.u8("pduType2");
  m.compressed_type = r.u8("compressedType");
  m.compressed_length = r.u16le("compressedLength");
  if (r.ok() && (m.compressed_type & kPacketCompressed))
    r.fail("compressedType", "compressed share data was not negotiated");
  if (!r.ok()) return r.error();
  auto body = decode_share_data_body(type2, r.rest());
  if (!body) return std::move(body).take_error();
  m.pdu = std::move(body).value();
  return ShareControlPdu{std::move(m)};
}

}  // namespace

ShareControlMessage make_share_data(std::uint16_t pdu_source, std::uint32_t share_id,
                                    ShareDataPdu pdu, StreamPriority stream) {
  ShareControlMessage m;
  m.pdu_source = pdu_source;
  m.share_id = share_id;
  ShareDataMessage d;
  d.stream_id = stream;
  d.pdu = std::move(pdu);
  m.pdu = std::move(d);
  return m;
}

base::Status encode_share_control(const ShareControlMessage& m, base::ByteWriter& w) {
  if (const auto* flow = std::get_if<FlowPdu>(&m.pdu)) {
    w.u16le(kFlowMarker);
    w.u16le(flow->pdu_type_flow);
    w.u8(flow->flow_identifier);
    w.u8(flow->flow_number);
    w.u16le(m.pdu_source);
    return {};
  }
  const size_t start = w.size();
  w.u16le(0);  // totalLength, patched below
  w.u16le(static_cast<std::uint16_t>(control_type(m.pdu) | kTsProtocolVersion));
  w.u16le(m.pdu_source);
  auto st = std::visit(
      Overload{
          [&](const DemandActivePdu& p) -> base::Status {
            w.u32le(m.share_id);
            KX_TRY(write_source_descriptor_length(p.source_descriptor, w));
            const size_t combined_at = w.size();
            w.u16le(0);
            w.bytes(p.source_descriptor);
            KX_TRY(write_caps_block(p.capabilities, w, combined_at));
            w.u32le(p.session_id);
            return {};
          },
          [&](const ConfirmActivePdu& p) -> base::Status {
            w.u32le(m.share_id);
            w.u16le(p.originator_id);
            KX_TRY(write_source_descriptor_length(p.source_descriptor, w));
            const size_t combined_at = w.size();
            w.u16le(0);
            w.bytes(p.source_descriptor);
            return write_caps_block(p.capabilities, w, combined_at);
          },
          [&](const DeactivateAllPdu& p) -> base::Status {
            w.u32le(m.share_id);
            KX_TRY(write_source_descriptor_length(p.source_descriptor, w));
            w.bytes(p.source_descriptor);
            return {};
          },
          [&](const ShareDataMessage& d) -> base::Status {
            w.u32le(m.share_id);
            w.u8(0);  // pad1
            w.u8(static_cast<std::uint8_t>(d.stream_id));
            const size_t uncompressed_at = w.size();
            w.u16le(0);
            w.u8(share_data_pdu_type(d.pdu));
            w.u8(d.compressed_type);
            w.u16le(d.compressed_length);
            const size_t body_at = w.size();
            KX_TRY(encode_share_data_body(d.pdu, w));
            // uncompressedLength counts pduType2, the compression fields and the body.
            const size_t uncompressed = w.size() - body_at + 4;
            if (uncompressed > 0xFFFF)
              return base::Error::msg("uncompressedLength: {} exceeds 65535", uncompressed);
            w.patch_u16le(uncompressed_at, static_cast<std::uint16_t>(uncompressed));
            return {};
          },
          [&](const FlowPdu&) -> base::Status { return {}; },  // written above
          [&](const UnknownShareControlPdu& p) -> base::Status {
            w.bytes(p.data);
            return {};
          },
      },
      m.pdu);
  if (st) {
    const size_t total = w.size() - start;
    if (total <= 0xFFFF) {
      w.patch_u16le(start, static_cast<std::uint16_t>(total));
      return {};
    }
    st = base::Error::msg("totalLength: {} exceeds 65535", total);
  }
  w.buffer().resize(start);
  return std::move(st).take_error().context("Share Control PDU");
}

base::Result<base::Bytes> encode_share_control(const ShareControlMessage& m) {
  base::ByteWriter w;
  KX_TRY(encode_share_control(m, w));
  return w.take();
}

base::Status encode_share_control_frame(const ShareControlMessage& m, std::uint16_t initiator,
                                        std::uint16_t channel_id, bool indication,
                                        base::ByteWriter& w) {
  const size_t start = w.size();
  base::Bytes pdu;
  base::ByteWriter pw(pdu);
  KX_TRY(encode_share_control(m, pw));
  X224DataFrame frame(w);
  if (auto st = encode_send_data_header(w, indication, initiator, channel_id, pdu.size()); !st) {
    w.buffer().resize(start);
    return st;
  }
  w.bytes(pdu);
  return frame.finish();
}

base::Result<base::Bytes> encode_share_control_frame(const ShareControlMessage& m,
                                                     std::uint16_t initiator,
                                                     std::uint16_t channel_id, bool indication) {
  base::ByteWriter w;
  KX_TRY(encode_share_control_frame(m, initiator, channel_id, indication, w));
  return w.take();
}

base::Result<ShareControlMessage> decode_share_control(base::ByteView data) {
  base::ByteReader hr(data, "Share Control PDU");
  std::uint16_t total = hr.u16le("totalLength");
  if (hr.ok() && total == kFlowMarker) {
    // TS_FLOW_PDU: flowMarker, pduTypeFlow, flowIdentifier, flowNumber, pduSource.
    FlowPdu flow;
    flow.pdu_type_flow = hr.u16le("pduTypeFlow");
    flow.flow_identifier = hr.u8("flowIdentifier");
    flow.flow_number = hr.u8("flowNumber");
    ShareControlMessage m;
    m.pdu_source = hr.u16le("pduSource");
    if (!hr.ok()) return hr.error();
    m.pdu = flow;
    return m;
  }
  if (hr.ok() && total < kShareControlHeaderSize)
    hr.fail("totalLength", fmt::format("{} is shorter than the header", total));
  if (hr.ok() && total > data.size())
    hr.fail("totalLength", fmt::format("{} exceeds the {} bytes received", total, data.size()));
  if (!hr.ok()) return hr.error();

  base::ByteReader r(data.first(total), "Share Control PDU");
  r.skip(2, "totalLength");
  std::uint16_t pdu_type = r.u16le("pduType");
  ShareControlMessage m;
  m.pdu_source = r.u16le("pduSource");
  const std::uint16_t type = pdu_type & 0xF;
  base::Result<ShareControlPdu> pdu = base::Error("unset");
  switch (static_cast<ShareControlPduType>(type)) {
    case ShareControlPduType::DemandActive: {
      base::ByteReader br(r.rest(), "Demand Active PDU");
      m.share_id = br.u32le("shareId");
      pdu = read_demand_active(br);
      break;
    }
    case ShareControlPduType::ConfirmActive: {
      base::ByteReader br(r.rest(), "Confirm Active PDU");
      m.share_id = br.u32le("shareId");
      pdu = read_confirm_active(br);
      break;
    }
    case ShareControlPduType::DeactivateAll: {
      base::ByteReader br(r.rest(), "Deactivate All PDU");
      m.share_id = br.u32le("shareId");
      pdu = br.ok() ? read_deactivate_all(br) : base::Result<ShareControlPdu>(br.error());
      break;
    }
    case ShareControlPduType::Data: {
      base::ByteReader br(r.rest(), "Share Data PDU");
      m.share_id = br.u32le("shareId");
      pdu = read_data(br);
      break;
    }
    default: {
      auto rest = r.rest();
      pdu =
          ShareControlPdu{UnknownShareControlPdu{pdu_type, base::Bytes(rest.begin(), rest.end())}};
      break;
    }
  }
  if (!pdu) return std::move(pdu).take_error();
  m.pdu = std::move(pdu).value();
  return m;
}

std::string describe(const ShareControlMessage& m) {
  return std::visit(
      Overload{
          [&](const DemandActivePdu& p) {
            std::string caps;
            for (const auto& c : p.capabilities)
              caps += (caps.empty() ? "" : ", ") + capability_name(c);
            return fmt::format(
                "DemandActive {{ share_id: {:#x}, pdu_source: {}, capabilities: [{}] }}",
                m.share_id, m.pdu_source, caps);
          },
          [&](const ConfirmActivePdu& p) {
            std::string caps;
            for (const auto& c : p.capabilities)
              caps += (caps.empty() ? "" : ", ") + capability_name(c);
            return fmt::format(
                "ConfirmActive {{ share_id: {:#x}, pdu_source: {}, capabilities: [{}] }}",
                m.share_id, m.pdu_source, caps);
          },
          [&](const DeactivateAllPdu&) {
            return fmt::format("DeactivateAll {{ share_id: {:#x}, pdu_source: {} }}", m.share_id,
                               m.pdu_source);
          },
          [&](const ShareDataMessage& d) {
            return fmt::format("Data {{ share_id: {:#x}, pdu_source: {}, pdu: {} }}", m.share_id,
                               m.pdu_source, rdp::core::describe(d.pdu));
          },
          [&](const FlowPdu& p) {
            return fmt::format("Flow {{ pdu_type_flow: {:#x}, pdu_source: {} }}", p.pdu_type_flow,
                               m.pdu_source);
          },
          [&](const UnknownShareControlPdu& p) {
            return fmt::format("ShareControl {{ pdu_type: {:#x}, pdu_source: {}, {} bytes }}",
                               p.pdu_type, m.pdu_source, p.data.size());
          },
      },
      m.pdu);
}

}  // namespace rdp::core
