// The client's picture state of one connection: the RGBA desktop image updated by the server's
// bitmap updates and surface bits, and the pointer shapes with their cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/codecs/rdp_decode/bitmap_decoder.hpp"
#include "common/rdp/core/fastpath_output.hpp"

namespace kx_rdp::graphics {

using codecs::rdp_decode::ChangedRect;
using DesktopImage = codecs::rdp_decode::RgbaImage;

struct PointerShape {
  std::uint16_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  base::Bytes pixels;  // RGBA, top-down
};

// What one update did, for the session loop.
struct Changed {
  ChangedRect rect;
};
struct PointerDefault {};
struct PointerHidden {};
struct PointerPosition {
  std::uint16_t x = 0, y = 0;
};
using Output = std::variant<Changed, PointerDefault, PointerHidden, PointerPosition, PointerShape>;

// Pointer cache entries: the size the client announces in its Pointer capability set; the
// cache index of a wire update is checked against it.
inline constexpr std::uint16_t kPointerCacheSize = 25;

class Graphics {
 public:
  // `rfx_codec_id`: the id under which the client announced RemoteFX (0: none).
  Graphics(std::uint16_t width, std::uint16_t height, std::uint8_t rfx_codec_id);

  // One fast-path output PDU.
  base::Status fastpath(base::ByteView pdu, std::vector<Output>& out);
  // One complete update (fast-path update code and payload; slow-path graphics are mapped to
  // the same codes).
  base::Status update(std::uint8_t code, base::ByteView data, std::vector<Output>& out);

  const DesktopImage& image() const { return image_; }

 private:
  base::Status pointer(const PointerShape& shape, std::uint16_t cache_index,
                       std::vector<Output>& out);

  void ensure_image();

  std::uint16_t width_, height_;
  DesktopImage image_;  // allocated at the first picture update
  codecs::rdp_decode::BitmapDecoder decoder_;
  std::uint8_t rfx_codec_id_;
  rdp::core::FastPathReassembler reassembler_;
  std::vector<rdp::core::FastPathUpdate> updates_;
  std::map<std::uint16_t, PointerShape> cache_;
};

}  // namespace kx_rdp::graphics
