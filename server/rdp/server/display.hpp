// The seam between the session engine and the display source: the display interface, the
// per-connection update stream, the items it yields and the encoder's copy of the desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/disp/disp.hpp"
#include "common/runtime/mutex.hpp"
#include "server/rdp/acceptor/connection.hpp"

namespace tessel {

// 32-bit pixel layouts; every format in use is 4 bytes per pixel.
enum class PixelFormat : std::uint8_t { BgrA32, BgrX32, RgbA32, RgbX32, ARgb32, XRgb32, ABgr32, XBgr32 };

using DesktopSize = acceptor::DesktopSize;

// One rectangle of pixels. Copies share the immutable pixel buffer; `offset` is where row 0
// starts inside it, so sub-rectangles are views without a copy.
struct BitmapUpdate {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  PixelFormat format = PixelFormat::BgrA32;
  size_t stride = 0;
  // Never written through while shared; a framebuffer takes it over when it is the only holder.
  std::shared_ptr<base::Bytes> buffer;
  size_t offset = 0;
  size_t length = 0;  // bytes of this rectangle's data: (height - 1) * stride + width * 4

  // Builds an update over a whole buffer of its own.
  static BitmapUpdate from_bytes(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                                 PixelFormat format, size_t stride, base::Bytes data);
  base::ByteView data() const;
  // The sub-rectangle at (x, y) relative to this update's top-left corner, sharing the buffer;
  // none when it does not fit.
  std::optional<BitmapUpdate> sub(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) const;
};

// The encoder's copy of the whole desktop.
struct Framebuffer {
  base::Bytes data;
  size_t stride = 0;
  PixelFormat format = PixelFormat::BgrA32;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // Takes over the pixels of a whole-desktop update at (0, 0), without a copy when nobody
  // else shares its buffer and it covers the buffer from its start.
  static Framebuffer from_bitmap(BitmapUpdate bitmap);
  // Copies the rectangle in, row by row; a bitmap of another format is refused with a warning.
  void update(const BitmapUpdate& bitmap);
};

struct PointerPosition {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};
struct ColorPointer {
  std::uint16_t cache_index = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  base::Bytes and_mask;
  base::Bytes xor_mask;
};
struct RgbaPointer {
  std::uint16_t cache_index = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  base::Bytes data;
};
struct HidePointer {};
struct DefaultPointer {};
struct CachedPointer {
  std::uint16_t cache_index = 0;
};

// One item of a connection's update stream (Resize, Bitmap, PointerPosition, ColorPointer,
// RGBAPointer, HidePointer, DefaultPointer, CachedPointer).
using DisplayUpdate =
    std::variant<DesktopSize, BitmapUpdate, PointerPosition, ColorPointer, RgbaPointer, HidePointer, DefaultPointer,
                 CachedPointer>;

// One connection's stream of updates; dropping it ends the stream.
class RdpServerDisplayUpdates {
 public:
  virtual ~RdpServerDisplayUpdates() = default;
  // One update; nullopt when the stream has ended; or an error.
  virtual asio::awaitable<base::Result<std::optional<DisplayUpdate>>> next_update() = 0;
};

// The display source, one for the whole server, always used under its async mutex.
// request_layout runs on a blocking-pool thread; the others on the engine thread.
class RdpServerDisplay {
 public:
  virtual ~RdpServerDisplay() = default;
  virtual asio::awaitable<DesktopSize> size() = 0;
  virtual asio::awaitable<DesktopSize> request_client_size(DesktopSize requested) = 0;
  virtual void on_new_connection() {}
  // Called once when a connection's sessions are over, however it ended; a
  // deactivation–reactivation within the connection is not an end.
  virtual void on_connection_end() {}
  virtual asio::awaitable<base::Result<std::unique_ptr<RdpServerDisplayUpdates>>> updates() = 0;
  virtual void request_layout(const rdp::disp::MonitorLayoutPdu& /*layout*/) {}
};

using SharedDisplay = std::shared_ptr<runtime::Guarded<std::unique_ptr<RdpServerDisplay>>>;

}  // namespace tessel
