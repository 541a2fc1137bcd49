// The payloads of fast-path output updates: bitmap (TS_UPDATE_BITMAP_DATA), palette, surface
// commands (set/stream surface bits, frame marker) and the pointer updates (position, cached,
// color, new, large). Hidden, default and synchronize updates have no payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// TS_BITMAP_DATA flags.
constexpr std::uint16_t kBitmapCompression = 0x0001;
constexpr std::uint16_t kNoBitmapCompressionHdr = 0x0400;

// TS_CD_HEADER, present when compressed and not suppressed by NO_BITMAP_COMPRESSION_HDR.
struct BitmapCompressedHeader {
  std::uint16_t main_body_size = 0;
  std::uint16_t scan_width = 0;
  std::uint16_t uncompressed_size = 0;
  bool operator==(const BitmapCompressedHeader&) const = default;
};

// TS_BITMAP_DATA: dest bounds are inclusive.
struct BitmapData {
  std::uint16_t dest_left = 0;
  std::uint16_t dest_top = 0;
  std::uint16_t dest_right = 0;
  std::uint16_t dest_bottom = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t bits_per_pixel = 32;
  std::uint16_t flags = 0;
  std::optional<BitmapCompressedHeader> compressed_header;
  base::Bytes data;
  bool operator==(const BitmapData&) const = default;
};

struct BitmapUpdate {
  std::vector<BitmapData> rectangles;
  bool operator==(const BitmapUpdate&) const = default;
};

struct PaletteUpdate {
  std::vector<std::array<std::uint8_t, 3>> entries;  // red, green, blue
  bool operator==(const PaletteUpdate&) const = default;
};

// TS_BITMAP_DATA_EX.
constexpr std::uint8_t kExCompressedBitmapHeaderPresent = 0x01;
struct BitmapDataEx {
  std::uint8_t bpp = 32;
  std::uint8_t flags =
      0;  // other than EX_COMPRESSED_BITMAP_HEADER_PRESENT, which ex_header carries
  std::uint8_t codec_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::array<std::uint8_t, 24>> ex_header;  // TS_COMPRESSED_BITMAP_HEADER_EX, raw
  base::Bytes data;
  bool operator==(const BitmapDataEx&) const = default;
};

enum class SurfaceCommandType : std::uint16_t {
  SetSurfaceBits = 0x0001,
  FrameMarker = 0x0004,
  StreamSurfaceBits = 0x0006
};

// TS_SURFCMD_SET_SURF_BITS / TS_SURFCMD_STREAM_SURF_BITS (dest right and bottom are exclusive).
struct SurfaceBitsCommand {
  bool stream = false;  // STREAM_SURFACE_BITS instead of SET_SURFACE_BITS
  std::uint16_t dest_left = 0;
  std::uint16_t dest_top = 0;
  std::uint16_t dest_right = 0;
  std::uint16_t dest_bottom = 0;
  BitmapDataEx bitmap;
  bool operator==(const SurfaceBitsCommand&) const = default;
};

// TS_FRAME_MARKER.
struct FrameMarkerCommand {
  std::uint16_t frame_action = 0;  // SURFACECMD_FRAMEACTION_BEGIN 0, _END 1
  std::uint32_t frame_id = 0;
  bool operator==(const FrameMarkerCommand&) const = default;
};

using SurfaceCommand = std::variant<SurfaceBitsCommand, FrameMarkerCommand>;

struct PointerPositionUpdate {  // TS_POINTERPOSATTRIBUTE
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const PointerPositionUpdate&) const = default;
};

struct CachedPointerUpdate {  // TS_CACHEDPOINTERATTRIBUTE
  std::uint16_t cache_index = 0;
  bool operator==(const CachedPointerUpdate&) const = default;
};

struct ColorPointerUpdate {  // TS_COLORPOINTERATTRIBUTE
  std::uint16_t cache_index = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  base::Bytes xor_mask;
  base::Bytes and_mask;
  bool operator==(const ColorPointerUpdate&) const = default;
};

struct NewPointerUpdate {  // TS_POINTERATTRIBUTE
  std::uint16_t xor_bpp = 32;
  ColorPointerUpdate color;
  bool operator==(const NewPointerUpdate&) const = default;
};

struct LargePointerUpdate {  // TS_LARGEPOINTERATTRIBUTE
  std::uint16_t xor_bpp = 32;
  std::uint16_t cache_index = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  base::Bytes xor_mask;
  base::Bytes and_mask;
  bool operator==(const LargePointerUpdate&) const = default;
};

// Fails when a rectangle's data does not fit its 16-bit bitmapLength.
base::Status encode_bitmap_update(const BitmapUpdate& u, base::ByteWriter& w);
base::Result<BitmapUpdate> decode_bitmap_update(base::ByteView data);

void encode_palette_update(const PaletteUpdate& u, base::ByteWriter& w);
base::Result<PaletteUpdate> decode_palette_update(base::ByteView data);

void encode_surface_command(const SurfaceCommand& c, base::ByteWriter& w);
// All commands of one surface-commands update, in order.
base::Result<std::vector<SurfaceCommand>> decode_surface_commands(base::ByteView data);

void encode_pointer_position(const PointerPositionUpdate& u, base::ByteWriter& w);
base::Result<PointerPositionUpdate> decode_pointer_position(base::ByteView data);
void encode_cached_pointer(const CachedPointerUpdate& u, base::ByteWriter& w);
base::Result<CachedPointerUpdate> decode_cached_pointer(base::ByteView data);
// Mask lengths must fit their 16-bit fields (callers build pointers of at most 384×384).
base::Status encode_color_pointer(const ColorPointerUpdate& u, base::ByteWriter& w);
base::Result<ColorPointerUpdate> decode_color_pointer(base::ByteView data);
base::Status encode_new_pointer(const NewPointerUpdate& u, base::ByteWriter& w);
base::Result<NewPointerUpdate> decode_new_pointer(base::ByteView data);
void encode_large_pointer(const LargePointerUpdate& u, base::ByteWriter& w);
base::Result<LargePointerUpdate> decode_large_pointer(base::ByteView data);

// Slow-path graphics: the body of an Update share-data PDU (PDUTYPE2_UPDATE) or a Pointer
// share-data PDU (PDUTYPE2_POINTER) mapped to the fast-path update code with the same payload,
// so one set of payload decoders serves both paths. Orders and unknown message types give
// nullopt; a body too short for its type field is an error.
struct SlowPathGraphics {
  std::uint8_t code = 0;  // a FastPathUpdateCode value
  base::ByteView data;    // a view into the body
};
base::Result<std::optional<SlowPathGraphics>> slow_path_graphics(std::uint8_t pdu_type2,
                                                                 base::ByteView body);

}  // namespace rdp::core
