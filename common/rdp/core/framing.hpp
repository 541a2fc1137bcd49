// Transport framing of the RDP byte stream: the TPKT header, the X.224 Data TPDU that carries
// every slow-path PDU, a reader that cuts one whole TPKT or fast-path PDU out of a byte stream,
// and a writer that wraps a payload in TPKT and X.224 Data with the lengths patched in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/fastpath_header.hpp"

namespace rdp::core {

constexpr std::uint8_t kTpktVersion = 3;
constexpr std::size_t kTpktHeaderSize = 4;
// TPKT header plus the three bytes of an X.224 Data TPDU header.
constexpr std::size_t kX224DataHeaderSize = 7;
constexpr std::size_t kTpktMaxLength = 0xFFFF;

// X.224 TPDU codes (the high nibble of the code byte).
constexpr std::uint8_t kX224ConnectionRequest = 0xE0;
constexpr std::uint8_t kX224ConnectionConfirm = 0xD0;
constexpr std::uint8_t kX224DisconnectRequest = 0x80;
constexpr std::uint8_t kX224Data = 0xF0;
constexpr std::uint8_t kX224Error = 0x70;

struct TpktHeader {
  std::uint16_t length = 0;  // the whole packet, header included
};

void encode_tpkt_header(base::ByteWriter& w, std::uint16_t length);
// Reads and checks a TPKT header (version 3, length at least 4). The reader stands on it.
base::Result<TpktHeader> decode_tpkt_header(base::ByteReader& r);

// Writes a complete TPKT + X.224 Data frame around `payload`. Fails when the frame would
// reach 65,536 bytes ("packet length" error); nothing is written then.
base::Status encode_x224_data(base::ByteWriter& w, base::ByteView payload);

// The payload of a TPKT + X.224 Data frame (a view into `frame`). The TPKT length must equal
// the frame's size; the TPDU must be Data with EOT set.
base::Result<base::ByteView> decode_x224_data(base::ByteView frame);

// Builds a TPKT + X.224 Data frame in place: begin() writes the headers with placeholder
// lengths, the caller appends the payload, finish() patches the TPKT length in.
class X224DataFrame {
 public:
  explicit X224DataFrame(base::ByteWriter& w);
  // Fails with a "packet length" error when the frame reached 65,536 bytes; the bytes written
  // since construction are then removed again.
  base::Status finish();

 private:
  base::ByteWriter& w_;
  std::size_t start_;
};

// One whole PDU cut out of the byte stream: its kind and its bytes, header included.
struct Frame {
  FrameKind kind = FrameKind::Tpkt;
  base::ByteView bytes;
};

// What the start of a buffer holds: either a whole frame's kind and length, or how many more
// bytes must arrive before the frame's length (or the frame) is complete.
struct FrameProbe {
  FrameKind kind = FrameKind::Tpkt;
  std::size_t length = 0;  // total frame length when known, else 0
  std::size_t needed = 0;  // bytes still missing; 0 when `data` holds the whole frame
};

// Looks at the start of `data`. Fails on a first byte that is neither TPKT nor fast-path, a
// TPKT header with another version or a length below 7, or a fast-path length shorter than its
// own header.
base::Result<FrameProbe> probe_frame(base::ByteView data);

// Accumulates bytes from a stream and hands out whole PDUs one at a time.
class FrameReader {
 public:
  // Appends received bytes. Views handed out by next() stay valid until the next feed().
  void feed(base::ByteView data);
  // The next whole frame, or nullopt when more bytes are needed (see needed()). A framing
  // error leaves the reader failed: every later call returns the same error.
  base::Result<std::optional<Frame>> next();
  // After next() returned nullopt: how many more bytes must arrive before the frame (or its
  // length field) is complete; at least 1.
  std::size_t needed() const { return needed_; }
  // Bytes buffered and not yet handed out.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  base::Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t needed_ = 1;
  std::optional<base::Error> failed_;
};

}  // namespace rdp::core
