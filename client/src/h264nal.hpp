// H.264 and H.265 bitstream facts for passing access units to a browser decoder: Annex-B
// splitting, key-frame tests, the avc1/hev1 codec strings (ISO/IEC 14496-15), and a rewrite of
// the H.264 sequence parameter set that lets a decoder output every frame at once. All pure;
// malformed input gives no units, false, none, or the input unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"

namespace kx_rdp {

namespace h264nal {
// The NAL units of an Annex-B access unit (slices of it), start codes and trailing zero bytes
// left out.
std::vector<base::ByteView> nal_units(base::ByteView au);
bool is_keyframe(base::ByteView au);  // an IDR slice (type 5)
std::optional<std::string> codec_string(base::ByteView au);  // "avc1.PPCCLL"
}  // namespace h264nal

namespace h265nal {
bool is_keyframe(base::ByteView au);  // an IRAP picture (types 16..21)
std::optional<std::string> codec_string(base::ByteView au);  // "hev1.…"
}  // namespace h265nal

namespace h264vui {

// Bits of an RBSP, most significant bit of each byte first.
class Bits {
 public:
  explicit Bits(base::ByteView rbsp) : data_(rbsp) {}
  size_t pos() const { return pos_; }
  size_t size() const { return data_.size() * 8; }
  bool bit(unsigned& v);            // one bit
  bool bits(unsigned n, std::uint32_t& v);  // n ≤ 32 bits
  bool skip(size_t n);
  bool ue();                        // skips one ue(v)
  bool ue_value(std::uint32_t& v);  // reads one ue(v)
  bool skip_hrd();                  // skips hrd_parameters()

 private:
  base::ByteView data_;
  size_t pos_ = 0;
};

base::Bytes unescape(base::ByteView data);
// Positioned at vui_parameters(): the bit position of a bitstream_restriction_flag that is 0.
std::optional<size_t> vui_skip_to_restriction(Bits& b);
// The access unit with its sequence parameter sets declaring no reordering and the smallest
// decoded picture buffer; units without a sequence parameter set come back unchanged.
base::Bytes fast_output(base::ByteView au);

}  // namespace h264vui
}  // namespace kx_rdp
