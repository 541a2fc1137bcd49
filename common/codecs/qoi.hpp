// QOI encoding of a rectangle (3 channels, sRGB with linear alpha tag 0, rows top-down), the
// bitmapData of the QOI surface codec, and QOIZ: the same image compressed as the next piece
// of one zstd stream per connection (level 3, long-distance matching, flushed per rectangle).
//
// How a handler calls them:
//   QOI:  codecs::OutputBuffer out;                 // kept with the connection, reused
//         codecs::qoi_encode(view, out);            // out.bytes() is the bitmapData
//   QOIZ: auto enc = codecs::QoizEncoder::create(); // once per connection (Result)
//         enc->encode(view, out);                   // per rectangle; payloads must be sent in
//         order
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/result.hpp"
#include "common/codecs/output_buffer.hpp"
#include "common/codecs/pixel_view.hpp"

namespace codecs {

// Largest QOI image for a w x h rectangle with 3 channels.
std::size_t qoi_max_size(std::uint32_t width, std::uint32_t height);

// Encodes the view as a QOI image into out (replacing its contents). Fails for an empty view or
// one whose pixel count is beyond what QOI allows (400,000,000 pixels).
base::Status qoi_encode(const PixelView& view, OutputBuffer& out);

// QOI followed by a per-connection zstd stream. The context keeps its history across
// rectangles; every payload ends at a flush point and the stream is never ended, so the client
// decompresses the payloads in order with one streaming decompressor for the connection.
class QoizEncoder {
 public:
  static base::Result<std::unique_ptr<QoizEncoder>> create();
  ~QoizEncoder();
  QoizEncoder(const QoizEncoder&) = delete;
  QoizEncoder& operator=(const QoizEncoder&) = delete;

  // Encodes one rectangle: out receives the compressed piece (its bitmapData).
  base::Status encode(const PixelView& view, OutputBuffer& out);

 private:
  struct State;
  explicit QoizEncoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace codecs
