// RDPEUDP datagrams (MS-RDPEUDP): the FEC header, SYN data, acknowledgement vectors, source
// payloads, correlation ids and the extended SYN data, as the server speaks them with standard
// clients. Every field is big-endian. Pure codecs: no I/O, no state.
//
// Decoders read from a Cursor over one received datagram; encoders write into a Sink of known
// size. Failures use the protocol library's "not enough bytes" and "invalid field" kinds and name
// the structure whose decode or encode failed. A failed decode never yields a partial datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::rdpeudp {

// uFlags of the FEC header.
inline constexpr std::uint16_t kSyn = 0x0001;
inline constexpr std::uint16_t kFin = 0x0002;
inline constexpr std::uint16_t kAck = 0x0004;
inline constexpr std::uint16_t kData = 0x0008;
inline constexpr std::uint16_t kFec = 0x0010;
inline constexpr std::uint16_t kCn = 0x0020;
inline constexpr std::uint16_t kCwr = 0x0040;
inline constexpr std::uint16_t kSackOption = 0x0080;
inline constexpr std::uint16_t kAckOfAcks = 0x0100;
inline constexpr std::uint16_t kSynLossy = 0x0200;
inline constexpr std::uint16_t kAckDelayed = 0x0400;
inline constexpr std::uint16_t kCorrelationId = 0x0800;
inline constexpr std::uint16_t kSynEx = 0x1000;

// "SYN | ACK | SYNEX"; bits no name covers follow as one hexadecimal number ("SYN | 0x8000").
std::string flags_to_string(std::uint16_t flags);

// A read position over the bytes of one datagram.
struct Cursor {
  base::ByteView data;
  size_t pos = 0;
  explicit Cursor(base::ByteView d) : data(d) {}
  size_t left() const { return data.size() - pos; }
};

// A write position over a buffer of known size.
struct Sink {
  std::span<std::uint8_t> out;
  size_t pos = 0;
  explicit Sink(std::span<std::uint8_t> o) : out(o) {}
  size_t left() const { return out.size() - pos; }
};

struct FecHeader {
  static constexpr size_t kSize = 8;
  std::uint32_t sn_source_ack = 0;
  std::uint16_t receive_window_size = 0;
  std::uint16_t flags = 0;
  static base::Result<FecHeader> decode(Cursor& c);
  base::Status encode(Sink& s) const;
  bool operator==(const FecHeader&) const = default;
};

struct SynData {
  static constexpr size_t kSize = 8;
  std::uint32_t initial_sequence_number = 0;
  std::uint16_t upstream_mtu = 0;
  std::uint16_t downstream_mtu = 0;
  static base::Result<SynData> decode(Cursor& c);
  base::Status encode(Sink& s) const;
  bool operator==(const SynData&) const = default;
};

// One acknowledgement-vector element: a 2-bit state (0 = DATAGRAM_RECEIVED) and a 6-bit run length.
struct AckVectorElement {
  std::uint8_t state = 0;
  std::uint8_t length = 0;
  bool operator==(const AckVectorElement&) const = default;
};

struct AckVectorHeader {
  std::vector<AckVectorElement> elements;
  // 2 + n bytes rounded up to a multiple of 4.
  size_t encoded_size() const;
  static base::Result<AckVectorHeader> decode(Cursor& c);
  base::Status encode(Sink& s) const;
  bool operator==(const AckVectorHeader&) const = default;
};

using CorrelationIdBytes = std::array<std::uint8_t, 16>;

// 16 bytes of id and 16 reserved bytes on the wire; only the id is kept.
struct CorrelationId {
  static constexpr size_t kSize = 32;
  CorrelationIdBytes id{};
  static base::Result<CorrelationId> decode(Cursor& c);
  base::Status encode(Sink& s) const;
  bool operator==(const CorrelationId&) const = default;
};

enum class UdpVersion : std::uint8_t { V1 = 1, V2 = 2, V3 = 3 };
// uUdpVer on the wire: 0x0001, 0x0002, 0x0101.
std::uint16_t wire_version(UdpVersion v);

using CookieHash = std::array<std::uint8_t, 32>;

struct SynDataEx {
  std::uint16_t flags = 0;
  UdpVersion version = UdpVersion::V1;
  std::optional<CookieHash> cookie_hash;
  // The cookie hash is read only from a version-3 SYN sent by the client (SYN without ACK).
  static base::Result<SynDataEx> decode_directional(Cursor& c, bool from_client_syn);
  // Writes the hash whenever one is held.
  base::Status encode(Sink& s) const;
  size_t encoded_size() const { return cookie_hash ? 36 : 4; }
  bool operator==(const SynDataEx&) const = default;
};

struct SourcePayloadHeader {
  static constexpr size_t kSize = 8;
  std::uint32_t sn_coded = 0;
  std::uint32_t sn_source_start = 0;
  static base::Result<SourcePayloadHeader> decode(Cursor& c);
  base::Status encode(Sink& s) const;
  bool operator==(const SourcePayloadHeader&) const = default;
};

struct SourcePayload {
  SourcePayloadHeader header;
  base::Bytes payload;  // may be empty
  bool operator==(const SourcePayload&) const = default;
};

// One whole datagram; every part but the FEC header is optional.
struct Datagram {
  FecHeader fec;
  std::optional<std::vector<AckVectorElement>> ack_vector;
  std::optional<SourcePayload> source;
  std::optional<SynData> syn;
  std::optional<CorrelationIdBytes> correlation_id;
  std::optional<SynDataEx> syn_ex;

  // ACK without SYN: ack vector; ACK_OF_ACKS without SYN: skipped; SYN: SynData, then the
  // correlation id (CORRELATION_ID) and SynDataEx (SYNEX), trailing padding ignored; otherwise
  // DATA: source payload header and the payload to the end.
  static base::Result<Datagram> decode(base::ByteView bytes);
  // Writes the held parts in order: FEC header, ack vector, source payload, SynData,
  // correlation id, SynDataEx. No padding.
  base::Result<base::Bytes> encode() const;
  size_t encoded_size() const;
  bool operator==(const Datagram&) const = default;
};

}  // namespace rdp::rdpeudp
