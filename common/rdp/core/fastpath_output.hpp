// Fast-path output (TS_FP_UPDATE_PDU): the update header with fragmentation, a fragmenter that
// cuts one encoded update into PDUs in a caller's buffer, the decoder and the reassembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// updateCode values.
enum class FastPathUpdateCode : std::uint8_t {
  Orders = 0x0,
  Bitmap = 0x1,
  Palette = 0x2,
  Synchronize = 0x3,
  SurfaceCommands = 0x4,
  PointerHidden = 0x5,
  PointerDefault = 0x6,
  PointerPosition = 0x8,
  ColorPointer = 0x9,
  CachedPointer = 0xA,
  NewPointer = 0xB,
  LargePointer = 0xC,
};

enum class Fragmentation : std::uint8_t { Single = 0x0, Last = 0x1, First = 0x2, Next = 0x3 };

constexpr std::uint8_t kFastPathCompressionUsed = 0x2;  // FASTPATH_OUTPUT_COMPRESSION_USED
constexpr std::uint8_t kPacketCompressed = 0x20;        // compressionFlags: PACKET_COMPRESSED

// The largest payload one fragment carries and the most header bytes in front of it
// (header byte, two length bytes, updateHeader, size).
constexpr size_t kFastPathMaxFragmentPayload = 16374;
constexpr size_t kFastPathMaxFragmentHeader = 6;

// One TS_FP_UPDATE as decoded; `data` points into the decoded PDU.
struct FastPathUpdate {
  std::uint8_t code = 0;
  Fragmentation fragmentation = Fragmentation::Single;
  std::optional<std::uint8_t> compression_flags;
  base::ByteView data;
};

// Cuts one encoded update into fast-path PDUs of at most `max_fragment` payload bytes each.
// Each call of next() writes one whole PDU at the start of `out` and returns its length, or
// nullopt when the update is finished or the PDU does not fit `out`. An empty update yields
// exactly one PDU of size 0. Never allocates.
class FastPathFragmenter {
 public:
  FastPathFragmenter(std::uint8_t code, base::ByteView data,
                     size_t max_fragment = kFastPathMaxFragmentPayload);

  std::optional<size_t> next(std::span<std::uint8_t> out);
  bool finished() const { return position_ >= data_.size() && index_ > 0; }
  size_t fragments_written() const { return index_; }
  // A buffer of this many bytes holds any fragment of this update.
  size_t buffer_size_needed() const;

 private:
  std::uint8_t code_;
  base::ByteView data_;
  size_t max_fragment_;
  size_t position_ = 0;
  size_t index_ = 0;
};

// The bytes all fragments of a `len`-byte update take when written back to back.
size_t fastpath_fragments_size(size_t len, size_t max_fragment = kFastPathMaxFragmentPayload);
// Writes all fragments of one update back to back into `out` (which must hold
// fastpath_fragments_size bytes) and returns the bytes written. Never allocates.
base::Result<size_t> encode_fastpath_fragments(std::uint8_t code, base::ByteView data,
                                               std::span<std::uint8_t> out,
                                               size_t max_fragment = kFastPathMaxFragmentPayload);
// One PDU carrying one update with the given fragmentation (no compression), appended to `w`.
base::Status encode_fastpath_update(std::uint8_t code, Fragmentation frag, base::ByteView data,
                                    base::ByteWriter& w);

// Decodes one whole fast-path output PDU into its updates (views into `pdu`). Encrypted PDUs
// are refused. `out` is cleared first.
base::Status decode_fastpath_output_into(base::ByteView pdu, std::vector<FastPathUpdate>& out);
base::Result<std::vector<FastPathUpdate>> decode_fastpath_output(base::ByteView pdu);

// Joins fragmented updates. A complete update is returned as its code and payload; the payload
// view stays valid until the next push(). An update that would grow past `max_size` bytes, a
// NEXT or LAST fragment without a FIRST, a FIRST while another update is open, or a fragment of
// another code is an error; the partial update is dropped and the next FIRST or SINGLE starts
// afresh. Compressed updates are refused (bulk compression is never negotiated).
class FastPathReassembler {
 public:
  struct Complete {
    std::uint8_t code = 0;
    base::ByteView data;
  };

  explicit FastPathReassembler(size_t max_size = 8388608) : max_size_(max_size) {}

  base::Result<std::optional<Complete>> push(const FastPathUpdate& update);
  bool in_progress() const { return open_; }
  void reset();

 private:
  size_t max_size_;
  bool open_ = false;
  std::uint8_t code_ = 0;
  base::Bytes buffer_;
};

}  // namespace rdp::core
