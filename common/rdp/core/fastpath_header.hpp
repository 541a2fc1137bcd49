// The first bytes of a fast-path PDU (input or output): the header byte with its action bits,
// and the length field in one or two bytes. Shared by the framed reader and the fast-path codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// The two low bits of the first byte of every PDU on the wire: 0 for fast-path, 3 for a slow-path
// PDU (the TPKT version byte is 0x03).
constexpr std::uint8_t kFastPathActionFastPath = 0x0;
constexpr std::uint8_t kFastPathActionX224 = 0x3;

// Header flags (the two high bits of the header byte).
constexpr std::uint8_t kFastPathSecureChecksum = 0x1;  // FASTPATH_*_SECURE_CHECKSUM
constexpr std::uint8_t kFastPathEncrypted = 0x2;       // FASTPATH_*_ENCRYPTED

// The largest value the length field can carry (the whole PDU, header included).
constexpr std::size_t kFastPathMaxLength = 0x7FFF;

enum class FrameKind : std::uint8_t { Tpkt, FastPath, Invalid };

// What a PDU starting with byte `b0` is.
constexpr FrameKind classify_first_byte(std::uint8_t b0) {
  switch (b0 & 0x3) {
    case kFastPathActionFastPath:
      return FrameKind::FastPath;
    case kFastPathActionX224:
      return b0 == 0x03 ? FrameKind::Tpkt : FrameKind::Invalid;
    default:
      return FrameKind::Invalid;
  }
}

constexpr bool is_fastpath(std::uint8_t b0) { return (b0 & 0x3) == kFastPathActionFastPath; }

// The header byte split into its fields. For input, `num_events` holds bits 2-5 (0 when the
// event count follows in its own byte); for output those bits are reserved and written as 0.
struct FastPathHeaderByte {
  std::uint8_t action = kFastPathActionFastPath;  // 2 bits
  std::uint8_t num_events = 0;                    // 4 bits
  std::uint8_t flags = 0;                         // 2 bits
};

constexpr FastPathHeaderByte split_fastpath_header(std::uint8_t b0) {
  return FastPathHeaderByte{static_cast<std::uint8_t>(b0 & 0x3),
                            static_cast<std::uint8_t>((b0 >> 2) & 0xF),
                            static_cast<std::uint8_t>((b0 >> 6) & 0x3)};
}

constexpr std::uint8_t join_fastpath_header(FastPathHeaderByte h) {
  return static_cast<std::uint8_t>((h.action & 0x3) | ((h.num_events & 0xF) << 2) |
                                   ((h.flags & 0x3) << 6));
}

// Bytes the length field takes for a PDU of `total` bytes (header included): 1 up to 0x7F,
// else 2.
constexpr std::size_t fastpath_length_size(std::size_t total) { return total <= 0x7F ? 1 : 2; }

// The total PDU length for `body` bytes that follow the header byte and the length field,
// or nullopt when it does not fit in the 15-bit field.
constexpr std::optional<std::size_t> fastpath_total_length(std::size_t body) {
  std::size_t total = body + 2;        // header byte + one length byte
  if (total > 0x7F) total = body + 3;  // two length bytes
  if (total > kFastPathMaxLength) return std::nullopt;
  return total;
}

// Writes the length field for a PDU of `total` bytes (header included). Fails when total
// exceeds 0x7FFF. With force_two_bytes the long form is used even for small values (both forms
// must be accepted by a decoder).
inline base::Status write_fastpath_length(base::ByteWriter& w, std::size_t total,
                                          bool force_two_bytes = false) {
  if (total > kFastPathMaxLength)
    return base::Error::msg("fast-path PDU: length: {} exceeds {}", total, kFastPathMaxLength);
  if (total <= 0x7F && !force_two_bytes) {
    w.u8(static_cast<std::uint8_t>(total));
  } else {
    w.u8(static_cast<std::uint8_t>(0x80 | (total >> 8)));
    w.u8(static_cast<std::uint8_t>(total & 0xFF));
  }
  return {};
}

// Encodes the length field into `out` (at least 2 bytes); returns the bytes used, 0 when the
// length does not fit. For writers that fill a preallocated buffer.
constexpr std::size_t encode_fastpath_length(std::size_t total, std::uint8_t* out) {
  if (total > kFastPathMaxLength) return 0;
  if (total <= 0x7F) {
    out[0] = static_cast<std::uint8_t>(total);
    return 1;
  }
  out[0] = static_cast<std::uint8_t>(0x80 | (total >> 8));
  out[1] = static_cast<std::uint8_t>(total & 0xFF);
  return 2;
}

// Reads the length field (the reader stands just after the header byte). The value is the
// whole PDU's length, header included. On a short input the reader's error names the field.
inline std::uint16_t read_fastpath_length(base::ByteReader& r) {
  std::uint8_t a = r.u8("length1");
  if ((a & 0x80) == 0) return a;
  std::uint8_t b = r.u8("length2");
  return static_cast<std::uint16_t>(((a & 0x7F) << 8) | b);
}

// The header of a fast-path PDU at the start of `data`, for framing.
struct FastPathPrefix {
  FastPathHeaderByte header;
  std::size_t header_size = 0;   // header byte + length field (2 or 3)
  std::size_t total_length = 0;  // the whole PDU, header included
};

// Parses the header byte and length field at the start of `data`. Returns nullopt when `data`
// is too short to hold them (3 bytes always suffice); the caller checks total_length itself.
constexpr std::optional<FastPathPrefix> peek_fastpath_prefix(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  FastPathPrefix p;
  p.header = split_fastpath_header(data[0]);
  if ((data[1] & 0x80) == 0) {
    p.header_size = 2;
    p.total_length = data[1];
    return p;
  }
  if (data.size() < 3) return std::nullopt;
  p.header_size = 3;
  p.total_length = (static_cast<std::size_t>(data[1] & 0x7F) << 8) | data[2];
  return p;
}

}  // namespace rdp::core
