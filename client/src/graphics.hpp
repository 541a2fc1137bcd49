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

// The error code of an update whose picture data a codec refused (the PDU itself was sound).
inline constexpr int kPictureRefused = 0x50494354;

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
  // `rfx_codec_id`: the id under which the client announced RemoteFX (0: none). With
  // `software_pointer` the pointer is drawn into the desktop image at its position.
  Graphics(std::uint16_t width, std::uint16_t height, std::uint8_t rfx_codec_id,
           bool software_pointer = false);

  // The client moved the mouse to (x, y): a drawn pointer follows it.
  void move_pointer(std::uint16_t x, std::uint16_t y, std::vector<Output>& out);

  // One fast-path output PDU.
  base::Status fastpath(base::ByteView pdu, std::vector<Output>& out);
  // One complete update (fast-path update code and payload; slow-path graphics are mapped to
  // the same codes).
  base::Status update(std::uint8_t code, base::ByteView data, std::vector<Output>& out);

  const DesktopImage& image() const { return image_; }
  // Makes the desktop image's memory and the decoder's work area resident before the first
  // picture (see RgbaImage::prepare); the image stays empty until then.
  void prepare();

 private:
  base::Status pointer(const PointerShape& shape, std::uint16_t cache_index,
                       std::vector<Output>& out);

  void ensure_image(std::vector<Output>& out);

  // The software pointer: the pixels under it are kept while it is drawn, so that it can be
  // taken off again; a picture update under it becomes the new background and the pointer is
  // drawn over it again.
  void lift_pointer(std::vector<Output>& out);
  void drop_pointer(std::vector<Output>& out);
  // After a picture update of `r`: the part under the pointer is its new background.
  void redraw_under(const ChangedRect& r);
  // The drawn pointer's rectangle (inclusive) cut to the image; nullopt when nothing shows.
  std::optional<ChangedRect> pointer_rect() const;
  void blend_pointer(const ChangedRect& r);

  std::uint16_t width_, height_;
  DesktopImage image_;  // allocated at the first picture update
  codecs::rdp_decode::BitmapDecoder decoder_;
  std::uint8_t rfx_codec_id_;
  rdp::core::FastPathReassembler reassembler_;
  std::vector<rdp::core::FastPathUpdate> updates_;
  std::map<std::uint16_t, PointerShape> cache_;

  // The software pointer.
  bool software_pointer_;
  std::optional<PointerShape> shape_;
  bool pointer_visible_ = true;
  std::uint16_t pointer_x_ = 0, pointer_y_ = 0;
  // Nothing is drawn before the first position (the parent's mouse or the server's update).
  bool position_known_ = false;
  std::optional<ChangedRect> drawn_;  // where the pointer is drawn now
  base::Bytes under_;                 // the pixels of `drawn_` without the pointer
};

}  // namespace kx_rdp::graphics
