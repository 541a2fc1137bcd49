// g++ 12 reports variant moves of the decoded PDUs as maybe-uninitialized (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "common/rdp/drdynvc/pdu.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/ranges.h>

#include "common/rdp/core/pdu_error.hpp"

namespace rdp::drdynvc {
namespace {

constexpr std::string_view kDecode = "drdynvc::decode";

base::Error invalid_field_type() { return invalid_field(kDecode, "FieldType", "invalid field type"); }

// Reads the value of a field with a size code that has already been checked for space.
std::uint32_t read_sized(base::ByteReader& r, FieldType t) {
  switch (t.code) {
    case 0: return r.u8("value");
    case 1: return r.u16le("value");
    default: return r.u32le("value");
  }
}

base::Result<Header> decode_header(base::ByteReader& r) {
  if (r.remaining() < 1) return not_enough_bytes(kDecode, 0, 1);
  std::uint8_t b = r.u8("header");
  std::uint8_t cmd = b >> 4;
  if (cmd < 1 || cmd > 9) return invalid_field(kDecode, "Cmd", "invalid cmd");
  return Header{FieldType{static_cast<std::uint8_t>(b & 3)}, FieldType{static_cast<std::uint8_t>((b >> 2) & 3)},
                static_cast<Cmd>(cmd)};
}

// Checks the space for `n` bytes after the header and the size codes that are used.
base::Status need(base::ByteReader& r, size_t n) {
  if (r.remaining() < n) return not_enough_bytes(kDecode, r.remaining(), n);
  return {};
}

base::Bytes copy_rest(base::ByteReader& r) {
  auto rest = r.rest();
  return base::Bytes(rest.begin(), rest.end());
}

// The common parts of client and server PDUs that share a layout.
base::Result<DrdynvcDataPdu> decode_data(base::ByteReader& r, const Header& h) {
  if (h.cmd == Cmd::DataFirst) {
    if (h.cb_id.code == 3 || h.sp.code == 3) return invalid_field_type();
    KX_TRY(need(r, h.cb_id.size() + h.sp.size()));
    DataFirstPdu p{h, read_sized(r, h.cb_id), read_sized(r, h.sp), {}};
    p.data = copy_rest(r);
    return DrdynvcDataPdu(std::move(p));
  }
  if (h.cb_id.code == 3) return invalid_field_type();
  KX_TRY(need(r, h.cb_id.size()));
  DataPdu p{h, read_sized(r, h.cb_id), {}};
  p.data = copy_rest(r);
  return DrdynvcDataPdu(std::move(p));
}

base::Result<ClosePdu> decode_close(base::ByteReader& r, const Header& h) {
  if (h.cb_id.code == 3) return invalid_field_type();
  KX_TRY(need(r, h.cb_id.size()));
  return ClosePdu{h, read_sized(r, h.cb_id)};
}

base::Result<CapsVersion> to_version(std::uint16_t v) {
  if (v < 1 || v > 3) return invalid_field(kDecode, "CapsVersion", "invalid version");
  return static_cast<CapsVersion>(v);
}

// ---- encoding helpers ----

size_t data_size(const DrdynvcDataPdu& d) {
  if (auto* f = std::get_if<DataFirstPdu>(&d)) return 1 + f->header.cb_id.size() + f->header.sp.size() + f->data.size();
  auto& p = std::get<DataPdu>(d);
  return 1 + p.header.cb_id.size() + p.data.size();
}

base::Status encode_data(const DrdynvcDataPdu& d, base::ByteWriter& w) {
  if (auto* f = std::get_if<DataFirstPdu>(&d)) {
    w.u8(f->header.to_byte());
    KX_TRY(f->header.cb_id.encode_val(f->channel_id, w));
    KX_TRY(f->header.sp.encode_val(f->length, w));
    w.bytes(f->data);
    return {};
  }
  auto& p = std::get<DataPdu>(d);
  w.u8(p.header.to_byte());
  KX_TRY(p.header.cb_id.encode_val(p.channel_id, w));
  w.bytes(p.data);
  return {};
}

size_t soft_sync_size(const SoftSyncRequestPdu& p) {
  size_t n = 10;
  for (auto& l : p.lists) n += 6 + 4 * l.channel_ids.size();
  return n;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

FieldType FieldType::for_value(std::uint32_t value) {
  if (value < 0x100) return {0};
  if (value < 0x10000) return {1};
  return {2};
}

base::Result<std::uint32_t> FieldType::decode_val(base::ByteReader& r) const {
  if (code == 3) return invalid_field_type();
  if (r.remaining() < size()) return not_enough_bytes(kDecode, r.remaining(), size());
  return read_sized(r, *this);
}

base::Status FieldType::encode_val(std::uint32_t value, base::ByteWriter& w) const {
  switch (code) {
    case 0:
      if (value > 0xFF) return invalid_field("drdynvc::encode", "FieldType::encode", "too many elements");
      w.u8(static_cast<std::uint8_t>(value));
      return {};
    case 1:
      if (value > 0xFFFF) return invalid_field("drdynvc::encode", "FieldType::encode", "too many elements");
      w.u16le(static_cast<std::uint16_t>(value));
      return {};
    case 2: w.u32le(value); return {};
    default: return invalid_field("drdynvc::encode", "FieldType", "invalid field type");
  }
}

std::string_view cmd_name(Cmd c) {
  switch (c) {
    case Cmd::Create: return "Create";
    case Cmd::DataFirst: return "DataFirst";
    case Cmd::Data: return "Data";
    case Cmd::Close: return "Close";
    case Cmd::Capability: return "Capability";
    case Cmd::DataFirstCompressed: return "DataFirstCompressed";
    case Cmd::DataCompressed: return "DataCompressed";
    case Cmd::SoftSyncRequest: return "SoftSyncRequest";
    case Cmd::SoftSyncResponse: return "SoftSyncResponse";
  }
  return "Unknown";
}

base::Result<DrdynvcClientPdu> decode_client_pdu(base::ByteView payload) {
  base::ByteReader r(payload, "DRDYNVC");
  Header h = KX_TRY(decode_header(r));
  switch (h.cmd) {
    case Cmd::Capability: {
      KX_TRY(need(r, 3));
      r.skip(1, "Pad");
      CapsVersion v = KX_TRY(to_version(r.u16le("Version")));
      return DrdynvcClientPdu(CapabilitiesResponsePdu{h, v});
    }
    case Cmd::Create: {
      if (h.cb_id.code == 3) return invalid_field_type();
      KX_TRY(need(r, h.cb_id.size() + 4));
      std::uint32_t id = read_sized(r, h.cb_id);
      return DrdynvcClientPdu(CreateResponsePdu{h, id, CreationStatus{r.u32le("CreationStatus")}});
    }
    case Cmd::DataFirst:
    case Cmd::Data: return DrdynvcClientPdu(KX_TRY(decode_data(r, h)));
    case Cmd::Close: return DrdynvcClientPdu(KX_TRY(decode_close(r, h)));
    case Cmd::SoftSyncResponse: {
      KX_TRY(need(r, 5));
      r.skip(1, "Pad");
      std::uint32_t n = r.u32le("NumberOfTunnels");
      std::uint64_t want = 4ull * n;
      if (r.remaining() < want) return not_enough_bytes(kDecode, r.remaining(), want);
      SoftSyncResponsePdu p{h, {}};
      p.tunnels.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) p.tunnels.push_back(r.u32le("TunnelsToSwitch"));
      return DrdynvcClientPdu(std::move(p));
    }
    case Cmd::DataFirstCompressed:
    case Cmd::DataCompressed:
    case Cmd::SoftSyncRequest: return unsupported_value(kDecode, "Cmd", cmd_name(h.cmd));
  }
  return invalid_field(kDecode, "Cmd", "invalid cmd");
}

SoftSyncRequestPdu SoftSyncRequestPdu::for_channels(std::uint32_t tunnel_type, std::vector<std::uint32_t> ids) {
  SoftSyncRequestPdu p;
  if (ids.empty()) {
    p.flags = SOFT_SYNC_TCP_FLUSHED;
  } else {
    p.flags = SOFT_SYNC_TCP_FLUSHED | SOFT_SYNC_CHANNEL_LIST_PRESENT;
    p.lists.push_back({tunnel_type, std::move(ids)});
  }
  return p;
}

std::string_view pdu_name(const DrdynvcServerPdu& pdu) {
  return std::visit(Overload{
                        [](const CapabilitiesRequestPdu& p) -> std::string_view {
                          switch (p.version) {
                            case CapsVersion::V1: return "DYNVC_CAPS_VERSION1";
                            case CapsVersion::V2: return "DYNVC_CAPS_VERSION2";
                            case CapsVersion::V3: return "DYNVC_CAPS_VERSION3";
                          }
                          return "DYNVC_CAPS_VERSION2";
                        },
                        [](const CreateRequestPdu&) -> std::string_view { return "DYNVC_CREATE_REQ"; },
                        [](const ClosePdu&) -> std::string_view { return "DYNVC_CLOSE"; },
                        [](const DrdynvcDataPdu& d) -> std::string_view {
                          return std::holds_alternative<DataFirstPdu>(d) ? "DYNVC_DATA_FIRST" : "DYNVC_DATA";
                        },
                        [](const SoftSyncRequestPdu&) -> std::string_view { return "DYNVC_SOFT_SYNC_REQUEST"; },
                    },
                    pdu);
}

size_t pdu_size(const DrdynvcServerPdu& pdu) {
  return std::visit(Overload{
                        [](const CapabilitiesRequestPdu& p) -> size_t { return p.version == CapsVersion::V1 ? 4 : 12; },
                        [](const CreateRequestPdu& p) -> size_t {
                          return 2 + FieldType::for_value(p.channel_id).size() + p.channel_name.size();
                        },
                        [](const ClosePdu& p) -> size_t { return 1 + FieldType::for_value(p.channel_id).size(); },
                        [](const DrdynvcDataPdu& d) -> size_t { return data_size(d); },
                        [](const SoftSyncRequestPdu& p) -> size_t { return soft_sync_size(p); },
                    },
                    pdu);
}

base::Status encode_pdu(const DrdynvcServerPdu& pdu, std::span<std::uint8_t> out) {
  size_t size = pdu_size(pdu);
  if (out.size() < size) return not_enough_bytes(pdu_name(pdu), out.size(), size);
  base::Bytes buf;
  buf.reserve(size);
  base::ByteWriter w(buf);
  base::Status st = std::visit(
      Overload{
          [&](const CapabilitiesRequestPdu& p) -> base::Status {
            w.u8(Header{{0}, {0}, Cmd::Capability}.to_byte());
            w.u8(0);
            w.u16le(static_cast<std::uint16_t>(p.version));
            if (p.version != CapsVersion::V1)
              for (auto c : p.charges) w.u16le(c);
            return {};
          },
          [&](const CreateRequestPdu& p) -> base::Status {
            FieldType t = FieldType::for_value(p.channel_id);
            w.u8(Header{t, {0}, Cmd::Create}.to_byte());
            KX_TRY(t.encode_val(p.channel_id, w));
            w.bytes(std::string_view(p.channel_name));
            w.u8(0);
            return {};
          },
          [&](const ClosePdu& p) -> base::Status {
            FieldType t = FieldType::for_value(p.channel_id);
            w.u8(Header{t, {0}, Cmd::Close}.to_byte());
            return t.encode_val(p.channel_id, w);
          },
          [&](const DrdynvcDataPdu& d) -> base::Status { return encode_data(d, w); },
          [&](const SoftSyncRequestPdu& p) -> base::Status {
            std::uint64_t length = soft_sync_size(p) - 2;
            if (length > std::numeric_limits<std::uint32_t>::max())
              return invalid_field("DYNVC_SOFT_SYNC_REQUEST", "Length", "too many elements");
            if (p.lists.size() > 0xFFFF)
              return invalid_field("DYNVC_SOFT_SYNC_REQUEST", "NumberOfTunnels", "too many elements");
            w.u8(Header{{0}, {0}, Cmd::SoftSyncRequest}.to_byte());
            w.u8(0);
            w.u32le(static_cast<std::uint32_t>(length));
            w.u16le(p.flags);
            w.u16le(static_cast<std::uint16_t>(p.lists.size()));
            for (auto& l : p.lists) {
              if (l.channel_ids.size() > 0xFFFF)
                return invalid_field("DYNVC_SOFT_SYNC_CHANNEL_LIST", "NumberOfDVCs", "too many elements");
              w.u32le(l.tunnel_type);
              w.u16le(static_cast<std::uint16_t>(l.channel_ids.size()));
              for (auto id : l.channel_ids) w.u32le(id);
            }
            return {};
          },
      },
      pdu);
  KX_TRY(std::move(st));
  if (buf.size() != size) return other_error(pdu_name(pdu), "encoded size mismatch");
  std::memcpy(out.data(), buf.data(), size);
  return {};
}

base::Result<base::Bytes> encode_pdu(const DrdynvcServerPdu& pdu) {
  base::Bytes out(pdu_size(pdu));
  KX_TRY(encode_pdu(pdu, out));
  return out;
}

base::Result<DrdynvcServerPdu> decode_server_pdu(base::ByteView payload) {
  base::ByteReader r(payload, "DRDYNVC");
  Header h = KX_TRY(decode_header(r));
  switch (h.cmd) {
    case Cmd::Capability: {
      KX_TRY(need(r, 3));
      r.skip(1, "Pad");
      CapabilitiesRequestPdu p;
      p.version = KX_TRY(to_version(r.u16le("Version")));
      if (p.version != CapsVersion::V1) {
        KX_TRY(need(r, 8));
        for (auto& c : p.charges) c = r.u16le("PriorityCharge");
      }
      return DrdynvcServerPdu(p);
    }
    case Cmd::Create: {
      if (h.cb_id.code == 3) return invalid_field_type();
      KX_TRY(need(r, h.cb_id.size()));
      CreateRequestPdu p;
      p.channel_id = read_sized(r, h.cb_id);
      auto rest = r.rest();
      auto nul = std::find(rest.begin(), rest.end(), 0);
      if (nul == rest.end()) return invalid_field(kDecode, "ChannelName", "missing terminator");
      p.channel_name.assign(rest.begin(), nul);
      return DrdynvcServerPdu(std::move(p));
    }
    case Cmd::DataFirst:
    case Cmd::Data: return DrdynvcServerPdu(KX_TRY(decode_data(r, h)));
    case Cmd::Close: return DrdynvcServerPdu(KX_TRY(decode_close(r, h)));
    case Cmd::SoftSyncRequest: {
      KX_TRY(need(r, 9));
      r.skip(1, "Pad");
      r.u32le("Length");
      SoftSyncRequestPdu p;
      p.flags = r.u16le("Flags");
      std::uint16_t n = r.u16le("NumberOfTunnels");
      for (std::uint16_t i = 0; i < n; ++i) {
        KX_TRY(need(r, 6));
        SoftSyncChannelList l;
        l.tunnel_type = r.u32le("TunnelType");
        std::uint16_t count = r.u16le("NumberOfDVCs");
        KX_TRY(need(r, 4ull * count));
        l.channel_ids.reserve(count);
        for (std::uint16_t k = 0; k < count; ++k) l.channel_ids.push_back(r.u32le("ListOfDVCIds"));
        p.lists.push_back(std::move(l));
      }
      return DrdynvcServerPdu(std::move(p));
    }
    case Cmd::DataFirstCompressed:
    case Cmd::DataCompressed:
    case Cmd::SoftSyncResponse: return unsupported_value(kDecode, "Cmd", cmd_name(h.cmd));
  }
  return invalid_field(kDecode, "Cmd", "invalid cmd");
}

base::Result<base::Bytes> encode_client_pdu(const DrdynvcClientPdu& pdu) {
  base::ByteWriter w;
  base::Status st = std::visit(
      Overload{
          [&](const CapabilitiesResponsePdu& p) -> base::Status {
            w.u8(Header{{0}, {0}, Cmd::Capability}.to_byte());
            w.u8(0);
            w.u16le(static_cast<std::uint16_t>(p.version));
            return {};
          },
          [&](const CreateResponsePdu& p) -> base::Status {
            FieldType t = FieldType::for_value(p.channel_id);
            w.u8(Header{t, {0}, Cmd::Create}.to_byte());
            KX_TRY(t.encode_val(p.channel_id, w));
            w.u32le(p.creation_status.value);
            return {};
          },
          [&](const ClosePdu& p) -> base::Status {
            FieldType t = FieldType::for_value(p.channel_id);
            w.u8(Header{t, {0}, Cmd::Close}.to_byte());
            return t.encode_val(p.channel_id, w);
          },
          [&](const DrdynvcDataPdu& d) -> base::Status { return encode_data(d, w); },
          [&](const SoftSyncResponsePdu& p) -> base::Status {
            w.u8(Header{{0}, {0}, Cmd::SoftSyncResponse}.to_byte());
            w.u8(0);
            w.u32le(static_cast<std::uint32_t>(p.tunnels.size()));
            for (auto t : p.tunnels) w.u32le(t);
            return {};
          },
      },
      pdu);
  KX_TRY(std::move(st));
  return w.take();
}

namespace {
// Cuts `message` into DATA_FIRST / DATA PDUs; `next` gives the message each PDU is written to
// (its data cleared first, its capacity kept).
template <class Next>
base::Status cut_dvc_message(std::uint32_t channel_id, base::ByteView message, std::uint32_t flags,
                             Next&& next, size_t max_chunk = kMaxChunk) {
  size_t total = message.size();
  if (total == 0) return {};
  if (total > std::numeric_limits<std::uint32_t>::max())
    return invalid_field("encode_dvc_messages", "total_length", "too many elements");
  FieldType id_type = FieldType::for_value(channel_id);
  max_chunk = std::clamp<size_t>(max_chunk, 1, kMaxChunk);
  size_t chunks = (total + max_chunk - 1) / max_chunk;
  for (size_t k = 0; k < chunks; ++k) {
    size_t begin = k * max_chunk;
    size_t end = std::min(total, begin + max_chunk);
    bool first = (k == 0) && total >= max_chunk;
    FieldType len_type{static_cast<std::uint8_t>(total < 0x10000 ? 1 : 2)};
    SvcMessage& m = next(chunks);
    m.flags = flags;
    m.data.clear();
    m.data.reserve(1 + id_type.size() + (first ? len_type.size() : 0) + (end - begin));
    base::ByteWriter w(m.data);
    w.u8(Header{id_type, first ? len_type : FieldType{0}, first ? Cmd::DataFirst : Cmd::Data}.to_byte());
    KX_TRY(id_type.encode_val(channel_id, w));
    if (first) KX_TRY(len_type.encode_val(static_cast<std::uint32_t>(total), w));
    w.bytes(message.subspan(begin, end - begin));
  }
  return {};
}
}  // namespace

base::Status encode_dvc_bytes(std::uint32_t channel_id, base::ByteView message, std::uint32_t flags,
                              std::vector<SvcMessage>& out) {
  bool reserved = false;
  return cut_dvc_message(channel_id, message, flags, [&](size_t chunks) -> SvcMessage& {
    if (!reserved) out.reserve(out.size() + chunks);
    reserved = true;
    return out.emplace_back();
  });
}

base::Status encode_dvc_bytes_cut(std::uint32_t channel_id, base::ByteView message,
                                  std::uint32_t flags, size_t max_chunk,
                                  std::vector<SvcMessage>& out) {
  return cut_dvc_message(
      channel_id, message, flags, [&](size_t) -> SvcMessage& { return out.emplace_back(); },
      max_chunk);
}

base::Result<std::vector<SvcMessage>> encode_dvc_messages(std::uint32_t channel_id,
                                                          std::span<const std::unique_ptr<Encodable>> messages,
                                                          std::uint32_t flags) {
  std::vector<SvcMessage> out;
  base::Bytes buf;
  for (auto& msg : messages) {
    buf.assign(msg->size(), 0);
    KX_TRY(msg->encode(buf));
    KX_TRY(encode_dvc_bytes(channel_id, buf, flags, out));
  }
  return out;
}

base::Result<std::span<const SvcMessage>> DvcEncoder::encode(std::uint32_t channel_id,
                                                             std::span<const std::unique_ptr<Encodable>> messages,
                                                             std::uint32_t flags) {
  used_ = 0;
  auto next = [&](size_t) -> SvcMessage& {
    if (used_ == chunks_.size()) chunks_.emplace_back();
    return chunks_[used_++];
  };
  for (auto& msg : messages) {
    buf_.resize(msg->size());  // keeps the capacity of earlier messages
    KX_TRY(msg->encode(buf_));
    KX_TRY(cut_dvc_message(channel_id, buf_, flags, next));
  }
  return std::span<const SvcMessage>(chunks_.data(), used_);
}

base::Status DvcEncoder::encode_into(std::uint32_t channel_id,
                                     std::span<const std::unique_ptr<Encodable>> messages,
                                     std::uint32_t flags, std::vector<SvcMessage>& out) {
  used_ = 0;
  size_t used = 0;
  auto next = [&](size_t) -> SvcMessage& {
    if (used == out.size()) {
      if (chunks_.empty()) {
        out.emplace_back();
      } else {
        out.push_back(std::move(chunks_.back()));
        chunks_.pop_back();
      }
    }
    return out[used++];
  };
  base::Status st;
  for (auto& msg : messages) {
    buf_.resize(msg->size());
    st = msg->encode(buf_);
    if (st) st = cut_dvc_message(channel_id, buf_, flags, next);
    if (!st) {
      used = 0;
      break;
    }
  }
  // PDUs past this call's count keep their buffers for a later, longer message.
  while (out.size() > used) {
    chunks_.push_back(std::move(out.back()));
    out.pop_back();
  }
  return st;
}

std::string debug_string(const Header& h) {
  return fmt::format("Header {{ cb_id: FieldType({}), sp: FieldType({}), cmd: {} }}", h.cb_id.code, h.sp.code,
                     cmd_name(h.cmd));
}

std::string debug_string(const DrdynvcClientPdu& pdu) {
  return std::visit(
      Overload{
          [](const CapabilitiesResponsePdu& p) {
            return fmt::format("CapabilitiesResponsePdu {{ header: {}, version: V{} }}", debug_string(p.header),
                               static_cast<int>(p.version));
          },
          [](const CreateResponsePdu& p) {
            return fmt::format("CreateResponsePdu {{ header: {}, channel_id: {}, creation_status: CreationStatus({}) }}",
                               debug_string(p.header), p.channel_id, p.creation_status.value);
          },
          [](const ClosePdu& p) {
            return fmt::format("ClosePdu {{ header: {}, channel_id: {} }}", debug_string(p.header), p.channel_id);
          },
          [](const DrdynvcDataPdu& d) {
            if (auto* f = std::get_if<DataFirstPdu>(&d))
              return fmt::format("DataFirstPdu {{ header: {}, channel_id: {}, length: {}, data: {} bytes }}",
                                 debug_string(f->header), f->channel_id, f->length, f->data.size());
            auto& p = std::get<DataPdu>(d);
            return fmt::format("DataPdu {{ header: {}, channel_id: {}, data: {} bytes }}", debug_string(p.header),
                               p.channel_id, p.data.size());
          },
          [](const SoftSyncResponsePdu& p) {
            return fmt::format("SoftSyncResponsePdu {{ header: {}, tunnels: [{}] }}", debug_string(p.header),
                               fmt::join(p.tunnels, ", "));
          },
      },
      pdu);
}

}  // namespace rdp::drdynvc
