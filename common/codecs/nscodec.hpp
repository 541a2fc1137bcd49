// NSCodec encoder (MS-RDPNSC NSCODEC_BITMAP_STREAM, no chroma subsampling): YCoCg planes with
// the colour loss level applied to the chroma, each plane run-length encoded or kept raw, rows
// from the bottom of the rectangle to its top.
//
// How a handler calls it:
//   codecs::NsCodecEncoder enc(color_loss_level);   // per connection (the client's level)
//   codecs::OutputBuffer out;                       // kept with the connection, reused
//   if (auto st = enc.encode(view, out); !st) ...   // out.bytes() is the bitmapData
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/result.hpp"
#include "common/codecs/kernels.hpp"
#include "common/codecs/output_buffer.hpp"
#include "common/codecs/pixel_view.hpp"

namespace codecs {

// MS-RDPNSC run-length encoding of one plane into out (room for plane.size() bytes): returns the
// encoded length, or plane.size() when the plane is sent raw (it was copied to out then).
std::size_t nsc_rle_plane(std::span<const std::uint8_t> plane, std::uint8_t* out);
// Bytes past a plane's room that the run-length encoder may scribble on (see below).
inline constexpr std::size_t kPlaneSlack = 16;

// The same with the kernels to use and a reusable scratch for the plane's equality mask; out
// must have plane.size() + kPlaneSlack bytes of room, and kPlaneSlack bytes after the plane
// must be readable.
std::size_t nsc_rle_plane(std::span<const std::uint8_t> plane, std::uint8_t* out, KernelSet kernels,
                          std::vector<std::uint64_t>& mask);

class NsCodecEncoder {
 public:
  explicit NsCodecEncoder(std::uint8_t color_loss_level, KernelSet kernels = KernelSet::simd);
  ~NsCodecEncoder();

  std::uint8_t color_loss_level() const { return cll_; }
  base::Status encode(const PixelView& view, OutputBuffer& out);

 private:
  std::uint8_t cll_;
  KernelSet kernels_;
  OutputBuffer planes_;  // Y, Co, Cg of the current rectangle
  std::vector<std::uint64_t> mask_;
};

}  // namespace codecs
