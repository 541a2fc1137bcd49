// RemoteFX encoder (MS-RDPRFX, image mode): one rectangle in, one message sequence out (the
// header messages, then frame begin, region, tile set, frame end), with the tiles computed on
// the data-parallel pool. One quantisation table (6,6,6,6,7,7,8,8,8,9) for every tile.
//
// How a handler calls it:
//   codecs::RfxEncoder enc(codecs::RlgrMode::rlgr3, desktop_w, desktop_h);  // per connection
//   enc.set_desktop_size(w, h);                  // on a desktop resize
//   codecs::OutputBuffer out;                    // kept with the connection, reused
//   if (auto st = enc.encode(view, out); !st) ... // out.bytes() is the bitmapData
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/result.hpp"
#include "common/codecs/kernels.hpp"
#include "common/codecs/output_buffer.hpp"
#include "common/codecs/pixel_view.hpp"
#include "common/codecs/rlgr.hpp"
#include "common/codecs/tile_pool.hpp"

namespace codecs {

// The quantisation table, in MS-RDPRFX order LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1.
inline constexpr std::uint8_t kRfxQuant[10] = {6, 6, 6, 6, 7, 7, 8, 8, 8, 9};

class RfxEncoder {
 public:
  // pool: where the tiles run (nullptr: the process-wide pool).
  RfxEncoder(RlgrMode mode, std::uint16_t desktop_width, std::uint16_t desktop_height,
             TilePool* pool = nullptr, KernelSet kernels = KernelSet::simd);
  ~RfxEncoder();

  // Stores the new desktop size announced in the channels message.
  void set_desktop_size(std::uint16_t width, std::uint16_t height);
  // True until the first frame after creation or a resize was produced.
  bool headers_pending() const { return headers_pending_; }

  // Bytes per component in each tile's work area (default 6,144). A component that does not
  // fit is coded again into a spill area of 65,535 bytes; tests force that path with a small slot.
  void set_work_slot(std::size_t bytes);

  // Encodes the view as one RemoteFX message sequence into out. In image mode every frame
  // carries the header messages, so a decoder can take each frame on its own. Fails when the
  // desktop size is beyond 32,767 or a tile cannot be coded.
  base::Status encode(const PixelView& view, OutputBuffer& out);

 private:
  struct Tile;
  RlgrMode mode_;
  std::uint16_t desktop_width_;
  std::uint16_t desktop_height_;
  bool headers_pending_ = true;
  TilePool* pool_;
  KernelSet kernels_;
  std::size_t slot_;
  std::vector<Tile> tiles_;  // work areas, kept from frame to frame
  // Per frame: the first tile of each colour of the flat tiles, and the tiles left to code after
  // the first pass; kept so that a steady stream does not allocate.
  std::vector<std::size_t> colours_, coded_;
};

}  // namespace codecs
