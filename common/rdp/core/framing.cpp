#include "common/rdp/core/framing.hpp"

namespace rdp::core {

void encode_tpkt_header(base::ByteWriter& w, std::uint16_t length) {
  w.u8(kTpktVersion);
  w.u8(0);
  w.u16be(length);
}

base::Result<TpktHeader> decode_tpkt_header(base::ByteReader& r) {
  std::uint8_t version = r.u8("version");
  r.u8("reserved");
  std::uint16_t length = r.u16be("length");
  if (!r.ok()) return r.error();
  if (version != kTpktVersion)
    return base::Error::msg("TPKT: version: expected 3, got {}", version);
  if (length < kTpktHeaderSize)
    return base::Error::msg("TPKT: length: {} is shorter than the header", length);
  return TpktHeader{length};
}

base::Status encode_x224_data(base::ByteWriter& w, base::ByteView payload) {
  std::size_t total = kX224DataHeaderSize + payload.size();
  if (total > kTpktMaxLength)
    return base::Error::msg("X.224 Data: packet length {} exceeds {}", total, kTpktMaxLength);
  w.reserve(total);
  encode_tpkt_header(w, static_cast<std::uint16_t>(total));
  w.u8(2);
  w.u8(kX224Data);
  w.u8(0x80);
  w.bytes(payload);
  return {};
}

base::Result<base::ByteView> decode_x224_data(base::ByteView frame) {
  base::ByteReader r(frame, "TPKT");
  auto tpkt = KX_TRY(decode_tpkt_header(r));
  if (tpkt.length != frame.size())
    return base::Error::msg("TPKT: length: header says {}, frame has {}", tpkt.length,
                            frame.size());
  base::ByteReader x(r.rest(), "X.224 Data");
  std::uint8_t li = x.u8("length indicator");
  std::uint8_t code = x.u8("code");
  std::uint8_t eot = x.u8("EOT");
  if (!x.ok()) return x.error();
  if ((code & 0xF0) != kX224Data)
    return base::Error::msg("X.224 Data: code: expected 0xF0, got 0x{:02X}", code);
  if (li != 2) return base::Error::msg("X.224 Data: length indicator: expected 2, got {}", li);
  if ((eot & 0x80) == 0) return base::Error("X.224 Data: EOT: segmented TPDUs are not supported");
  return x.rest();
}

X224DataFrame::X224DataFrame(base::ByteWriter& w) : w_(w), start_(w.size()) {
  encode_tpkt_header(w_, 0);
  w_.u8(2);
  w_.u8(kX224Data);
  w_.u8(0x80);
}

base::Status X224DataFrame::finish() {
  std::size_t total = w_.size() - start_;
  if (total > kTpktMaxLength) {
    w_.buffer().resize(start_);
    return base::Error::msg("X.224 Data: packet length {} exceeds {}", total, kTpktMaxLength);
  }
  w_.patch_u16be(start_ + 2, static_cast<std::uint16_t>(total));
  return {};
}

base::Result<FrameProbe> probe_frame(base::ByteView data) {
  FrameProbe p;
  if (data.empty()) {
    p.needed = 1;
    return p;
  }
  p.kind = classify_first_byte(data[0]);
  switch (p.kind) {
    case FrameKind::Invalid:
      return base::Error::msg("frame: first byte 0x{:02X} is neither TPKT nor fast-path", data[0]);
    case FrameKind::Tpkt: {
      if (data.size() < kTpktHeaderSize) {
        p.needed = kTpktHeaderSize - data.size();
        return p;
      }
      if (data[1] != 0) return base::Error::msg("TPKT: reserved: expected 0, got {}", data[1]);
      std::size_t len = (static_cast<std::size_t>(data[2]) << 8) | data[3];
      if (len < kX224DataHeaderSize)
        return base::Error::msg("TPKT: length: {} is too short for an X.224 TPDU", len);
      p.length = len;
      break;
    }
    case FrameKind::FastPath: {
      auto prefix = peek_fastpath_prefix(data);
      if (!prefix) {
        p.needed = ((data.size() >= 2 && (data[1] & 0x80)) ? 3 : 2) - data.size();
        return p;
      }
      if (prefix->total_length < prefix->header_size)
        return base::Error::msg("fast-path PDU: length: {} is shorter than its header ({})",
                                prefix->total_length, prefix->header_size);
      p.length = prefix->total_length;
      break;
    }
  }
  p.needed = data.size() >= p.length ? 0 : p.length - data.size();
  return p;
}

void FrameReader::feed(base::ByteView data) {
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

base::Result<std::optional<Frame>> FrameReader::next() {
  if (failed_) return *failed_;
  base::ByteView avail(buf_.data() + pos_, buf_.size() - pos_);
  auto probe = probe_frame(avail);
  if (!probe) {
    failed_ = probe.error();
    return probe.error();
  }
  if (probe->needed > 0) {
    needed_ = probe->needed;
    return std::optional<Frame>{};
  }
  Frame f{probe->kind, avail.first(probe->length)};
  pos_ += probe->length;
  needed_ = pos_ == buf_.size() ? 1 : 0;
  return std::optional<Frame>{f};
}

}  // namespace rdp::core
