// RDP_SEGMENTED_DATA with RDP8 bulk compression (MS-RDPEGFX 2.2.5, 3.1.9.1) undone through
// libfreerdp2's ZGFX decompressor. The history lives as long as the decoder, so one decoder
// serves one graphics pipeline channel. The headers are checked here before the library sees
// the data: a multipart total past the cap, or segments that do not fit, never reach it.
#pragma once

#include <memory>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace codecs::rdp_decode {

class ZgfxDecoder {
 public:
  ZgfxDecoder();
  ~ZgfxDecoder();
  ZgfxDecoder(const ZgfxDecoder&) = delete;
  ZgfxDecoder& operator=(const ZgfxDecoder&) = delete;

  // The message inside one RDP_SEGMENTED_DATA structure (compressed or not).
  base::Result<base::Bytes> decompress(base::ByteView segmented);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace codecs::rdp_decode
