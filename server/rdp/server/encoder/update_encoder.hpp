// The bitmap-path encoder of one connection: picks the codec once, diffs each bitmap against
// its copy of the desktop in 64 x 64 tiles, cuts changed areas to the maximum request size,
// encodes each area off the engine thread and hands back fast-path fragmenters.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/codecs/nscodec.hpp"
#include "common/codecs/output_buffer.hpp"
#include "common/codecs/planar.hpp"
#include "common/codecs/qoi.hpp"
#include "common/codecs/rfx.hpp"
#include "common/runtime/pool.hpp"
#include "server/rdp/server/display.hpp"

namespace tessel {

// SURFCMDS_SET_SURFACE_BITS in the client's Surface Commands capability set.
inline constexpr std::uint32_t kSurfCmdsSetSurfaceBits = 0x00000002;

// MS-RDPRFX entropy algorithms.
enum class RfxEntropy : std::uint8_t { Rlgr1 = 0x01, Rlgr3 = 0x04 };

// The codecs both sides announced, as session start found them.
struct UpdateEncoderCodecs {
  std::optional<std::uint8_t> qoi;
  std::optional<std::uint8_t> qoiz;
  struct NsCodec {
    std::uint8_t codec_id = 0;
    std::uint8_t color_loss_level = 0;
  };
  std::optional<NsCodec> nscodec;
  struct RemoteFx {
    RfxEntropy entropy = RfxEntropy::Rlgr3;
    std::uint8_t codec_id = 0;
  };
  std::optional<RemoteFx> remotefx;
};

// One encoded update waiting to be cut into fast-path PDUs (at most 16,374 payload bytes and 6
// header bytes each). Owns its payload; next() never allocates.
class UpdateFragmenter {
 public:
  UpdateFragmenter(std::uint8_t code, base::Bytes data) : code_(code), data_(std::move(data)) {}
  // Writes the next PDU at the start of `out` and returns its length; nullopt when the update
  // is finished or the PDU does not fit.
  std::optional<size_t> next(std::span<std::uint8_t> out);
  std::uint8_t code() const { return code_; }
  const base::Bytes& data() const { return data_; }
  size_t size() const { return data_.size(); }
  // Gives the payload buffer back (so the encoder can reuse its capacity).
  base::Bytes take_data() { return std::move(data_); }

 private:
  std::uint8_t code_;
  base::Bytes data_;
  size_t index_ = 0;
  size_t position_ = 0;
};

// Raw pixels in a Set Surface Bits command (codec id 0).
struct NoneHandler {
  // `out` is reused: its capacity survives between rectangles.
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// Plain bitmap updates (RDP 6.0 planar streams in strips) for clients without surface commands.
struct BitmapHandler {
  codecs::planar::PlanarEncoder encoder;
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// RemoteFX (image mode) in a Set Surface Bits command; the encoder keeps its tile work areas.
struct RemoteFxHandler {
  std::uint8_t codec_id = 0;
  std::unique_ptr<codecs::RfxEncoder> encoder;
  codecs::OutputBuffer scratch;
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// QOI images in a Set Surface Bits command.
struct QoiHandler {
  std::uint8_t codec_id = 0;
  codecs::OutputBuffer scratch;
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// QOI images compressed as consecutive pieces of one zstd stream per connection.
struct QoizHandler {
  std::uint8_t codec_id = 0;
  std::unique_ptr<codecs::QoizEncoder> encoder;
  codecs::OutputBuffer scratch;
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// NSCodec at the client's colour loss level in a Set Surface Bits command.
struct NsCodecHandler {
  std::uint8_t codec_id = 0;
  std::unique_ptr<codecs::NsCodecEncoder> encoder;
  codecs::OutputBuffer scratch;
  base::Result<UpdateFragmenter> handle(const BitmapUpdate& bitmap, base::Bytes out);
};

// The codec chosen for the connection, fixed for its lifetime.
using BitmapUpdater = std::variant<NoneHandler, BitmapHandler, RemoteFxHandler, QoiHandler,
                                   QoizHandler, NsCodecHandler>;

// One Set Surface Bits command (22-byte header, then `payload`) for the rectangle of `bitmap`
// written into `out` (its capacity reused), as a surface-commands update.
base::Result<UpdateFragmenter> set_surface_bits(const BitmapUpdate& bitmap, std::uint8_t codec_id,
                                                std::span<const std::uint8_t> payload,
                                                base::Bytes out);

// Which codec a connection's capabilities ask for, before knowing which ones this build has.
enum class CodecWanted : std::uint8_t { None, Bitmap, RemoteFx, Qoi, Qoiz, NsCodec };
CodecWanted wanted_codec(std::uint32_t surface_flags, const UpdateEncoderCodecs& codecs);
std::string_view codec_name(CodecWanted c);

// A changed rectangle relative to a bitmap's top-left corner.
struct DiffRect {
  size_t x = 0;
  size_t y = 0;
  size_t width = 0;
  size_t height = 0;
  bool operator==(const DiffRect&) const = default;
};

// The changed 64 x 64 tiles of `bitmap` against `fb`, merged into rectangles (row runs
// extended downwards), relative to the bitmap. Without a framebuffer: the whole bitmap.
std::vector<DiffRect> bitmap_diffs(const Framebuffer* fb, const BitmapUpdate& bitmap);
// Cuts every rectangle over `max_request_size` raw bytes into bands and pieces.
void split_to_request_size(std::vector<DiffRect>& rects, size_t max_request_size);

class UpdateEncoder;

// The iteration over one display update: each next() yields one fragmenter, an error, or
// nothing when the update is done.
class EncoderIter {
 public:
  EncoderIter(UpdateEncoder& encoder, DisplayUpdate update)
      : encoder_(&encoder), state_(Start{std::move(update)}) {}
  asio::awaitable<std::optional<base::Result<UpdateFragmenter>>> next();

 private:
  struct Start {
    DisplayUpdate update;
  };
  struct BitmapDiffs {
    std::vector<DiffRect> diffs;
    BitmapUpdate bitmap;
    size_t pos = 0;
  };
  struct Ended {};
  UpdateEncoder* encoder_;
  std::variant<Start, BitmapDiffs, Ended> state_;
};

class UpdateEncoder {
 public:
  // Fails only where a codec cannot set up its state. With `pool` the codec runs there.
  static base::Result<UpdateEncoder> create(DesktopSize desktop, std::uint32_t surface_flags,
                                            const UpdateEncoderCodecs& codecs,
                                            std::uint32_t max_request_size,
                                            std::shared_ptr<runtime::BlockingPool> pool = nullptr);
  UpdateEncoder(UpdateEncoder&&) = default;
  UpdateEncoder& operator=(UpdateEncoder&&) = default;

  void set_desktop_size(DesktopSize size);
  DesktopSize desktop_size() const { return desktop_; }
  EncoderIter update(DisplayUpdate update) { return EncoderIter(*this, std::move(update)); }
  // Whether bitmaps are sent at all (false when the client's codec is not in this build and it
  // has no surface commands to fall back on).
  bool sends_bitmaps() const { return updater_.has_value() || encoding_; }
  const Framebuffer* framebuffer() const { return framebuffer_ ? &*framebuffer_ : nullptr; }
  // Takes back a drained fragmenter's buffer for the next rectangle.
  void recycle(UpdateFragmenter&& f);
  // Keeps the copy of the desktop current without sending anything (output suppressed).
  void absorb(const BitmapUpdate& bitmap);
  size_t max_request_size() const { return max_request_size_; }
  // The codec in use (what the connection's capabilities chose and this build has).
  CodecWanted codec() const { return codec_; }
  // The client's Large Pointer capability flags (0 when it sent none).
  void set_large_pointer_flags(std::uint16_t flags) { large_pointer_flags_ = flags; }

 private:
  friend class EncoderIter;
  UpdateEncoder() = default;
  asio::awaitable<base::Result<UpdateFragmenter>> bitmap(BitmapUpdate sub);
  void update_framebuffer(const BitmapUpdate& bitmap, const std::vector<DiffRect>& diffs);

  DesktopSize desktop_;
  std::optional<Framebuffer> framebuffer_;
  std::optional<BitmapUpdater> updater_;
  bool encoding_ = false;
  size_t max_request_size_ = 0;
  std::uint16_t large_pointer_flags_ = 0;
  CodecWanted codec_ = CodecWanted::None;
  std::shared_ptr<runtime::BlockingPool> pool_;
  base::Bytes spare_;
};

// Pointer updates as fast-path payloads.
base::Result<UpdateFragmenter> color_pointer_update(const ColorPointer& p);
// Pointer shapes above 96 × 96 go out as Large Pointer updates only to a client that announced
// LARGE_POINTER_FLAG_384x384 in its Large Pointer capability; for others they are shrunk to fit
// 96 × 96 (aspect kept, hot spot scaled with them).
inline constexpr std::uint16_t kLargePointerFlag384 = 0x2;
inline constexpr std::uint16_t kMaxPlainPointer = 96;
base::Result<UpdateFragmenter> rgba_pointer_update(const RgbaPointer& p,
                                                   std::uint16_t large_pointer_flags = 0);

// The slow-encode warning: the first 50 and then every 100th over the whole process.
void warn_slow_encode(std::string_view name, std::uint64_t ms);

}  // namespace tessel
