// Graphics pipeline dynamic channel (MS-RDPEGFX): the RDPGFX_HEADER, every command PDU the
// server sends and the client's replies, each with an encoder and a bounded decoder. The
// capability sets, the AVC bitmap streams and the RDP_SEGMENTED_DATA wrapping live beside it
// (caps.hpp, avc.hpp, segmented.hpp). No surface or codec behaviour lives here.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/egfx/caps.hpp"

namespace rdp::egfx {

inline constexpr std::string_view kChannelName = "Microsoft::Windows::RDS::Graphics";

// RDPGFX_HEADER cmdId.
inline constexpr std::uint16_t RDPGFX_CMDID_WIRETOSURFACE_1 = 0x0001;
inline constexpr std::uint16_t RDPGFX_CMDID_WIRETOSURFACE_2 = 0x0002;
inline constexpr std::uint16_t RDPGFX_CMDID_DELETEENCODINGCONTEXT = 0x0003;
inline constexpr std::uint16_t RDPGFX_CMDID_SOLIDFILL = 0x0004;
inline constexpr std::uint16_t RDPGFX_CMDID_SURFACETOSURFACE = 0x0005;
inline constexpr std::uint16_t RDPGFX_CMDID_SURFACETOCACHE = 0x0006;
inline constexpr std::uint16_t RDPGFX_CMDID_CACHETOSURFACE = 0x0007;
inline constexpr std::uint16_t RDPGFX_CMDID_EVICTCACHEENTRY = 0x0008;
inline constexpr std::uint16_t RDPGFX_CMDID_CREATESURFACE = 0x0009;
inline constexpr std::uint16_t RDPGFX_CMDID_DELETESURFACE = 0x000A;
inline constexpr std::uint16_t RDPGFX_CMDID_STARTFRAME = 0x000B;
inline constexpr std::uint16_t RDPGFX_CMDID_ENDFRAME = 0x000C;
inline constexpr std::uint16_t RDPGFX_CMDID_FRAMEACKNOWLEDGE = 0x000D;
inline constexpr std::uint16_t RDPGFX_CMDID_RESETGRAPHICS = 0x000E;
inline constexpr std::uint16_t RDPGFX_CMDID_MAPSURFACETOOUTPUT = 0x000F;
inline constexpr std::uint16_t RDPGFX_CMDID_CACHEIMPORTOFFER = 0x0010;
inline constexpr std::uint16_t RDPGFX_CMDID_CACHEIMPORTREPLY = 0x0011;
inline constexpr std::uint16_t RDPGFX_CMDID_CAPSADVERTISE = 0x0012;
inline constexpr std::uint16_t RDPGFX_CMDID_CAPSCONFIRM = 0x0013;
inline constexpr std::uint16_t RDPGFX_CMDID_MAPSURFACETOWINDOW = 0x0015;
inline constexpr std::uint16_t RDPGFX_CMDID_QOEFRAMEACKNOWLEDGE = 0x0016;
inline constexpr std::uint16_t RDPGFX_CMDID_MAPSURFACETOSCALEDOUTPUT = 0x0017;
inline constexpr std::uint16_t RDPGFX_CMDID_MAPSURFACETOSCALEDWINDOW = 0x0018;

inline constexpr size_t kHeaderSize = 8;

// Pixel formats of surfaces and wire-to-surface commands.
inline constexpr std::uint8_t GFX_PIXEL_FORMAT_XRGB_8888 = 0x20;
inline constexpr std::uint8_t GFX_PIXEL_FORMAT_ARGB_8888 = 0x21;

// Codec ids of the wire-to-surface commands.
inline constexpr std::uint16_t RDPGFX_CODECID_UNCOMPRESSED = 0x0000;
inline constexpr std::uint16_t RDPGFX_CODECID_CAVIDEO = 0x0003;
inline constexpr std::uint16_t RDPGFX_CODECID_CLEARCODEC = 0x0008;
inline constexpr std::uint16_t RDPGFX_CODECID_CAPROGRESSIVE = 0x0009;
inline constexpr std::uint16_t RDPGFX_CODECID_PLANAR = 0x000A;
inline constexpr std::uint16_t RDPGFX_CODECID_AVC420 = 0x000B;
inline constexpr std::uint16_t RDPGFX_CODECID_ALPHA = 0x000C;
inline constexpr std::uint16_t RDPGFX_CODECID_AVC444 = 0x000E;
inline constexpr std::uint16_t RDPGFX_CODECID_AVC444v2 = 0x000F;

// Frame Acknowledge queueDepth values with a meaning of their own.
inline constexpr std::uint32_t QUEUE_DEPTH_UNAVAILABLE = 0x00000000;
inline constexpr std::uint32_t SUSPEND_FRAME_ACKNOWLEDGEMENT = 0xFFFFFFFF;

// Limits MS-RDPEGFX places on sizes and counts.
inline constexpr std::uint32_t kMaxSurfaceSide = 32'766;
inline constexpr std::uint32_t kMaxMonitors = 16;
inline constexpr std::uint16_t kMaxCacheEntries = 5'462;
// The Reset Graphics PDU is padded to this size, header included.
inline constexpr std::uint32_t kResetGraphicsPduSize = 340;

struct Header {
  std::uint16_t cmd_id = 0;
  std::uint16_t flags = 0;
  std::uint32_t pdu_length = 0;  // header included
  bool operator==(const Header&) const = default;
};

// RDPGFX_RECT16: right and bottom are exclusive bounds.
struct Rect16 {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect16&) const = default;
};

// RDPGFX_POINT16.
struct Point16 {
  std::int16_t x = 0, y = 0;
  bool operator==(const Point16&) const = default;
};

// RDPGFX_COLOR32 in wire order.
struct Color32 {
  std::uint8_t b = 0, g = 0, r = 0, xa = 0;
  bool operator==(const Color32&) const = default;
};

// TS_MONITOR_DEF: inclusive bounds.
struct MonitorDef {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t flags = 0;  // TS_MONITOR_PRIMARY = 1
  bool operator==(const MonitorDef&) const = default;
};

struct WireToSurface1 {
  std::uint16_t surface_id = 0;
  std::uint16_t codec_id = 0;
  std::uint8_t pixel_format = GFX_PIXEL_FORMAT_XRGB_8888;
  Rect16 dest_rect;
  base::Bytes bitmap_data;
  bool operator==(const WireToSurface1&) const = default;
};

struct WireToSurface2 {
  std::uint16_t surface_id = 0;
  std::uint16_t codec_id = RDPGFX_CODECID_CAPROGRESSIVE;
  std::uint32_t codec_context_id = 0;
  std::uint8_t pixel_format = GFX_PIXEL_FORMAT_XRGB_8888;
  base::Bytes bitmap_data;
  bool operator==(const WireToSurface2&) const = default;
};

struct DeleteEncodingContext {
  std::uint16_t surface_id = 0;
  std::uint32_t codec_context_id = 0;
  bool operator==(const DeleteEncodingContext&) const = default;
};

struct SolidFill {
  std::uint16_t surface_id = 0;
  Color32 fill_pixel;
  std::vector<Rect16> fill_rects;
  bool operator==(const SolidFill&) const = default;
};

struct SurfaceToSurface {
  std::uint16_t surface_id_src = 0;
  std::uint16_t surface_id_dest = 0;
  Rect16 rect_src;
  std::vector<Point16> dest_pts;
  bool operator==(const SurfaceToSurface&) const = default;
};

struct SurfaceToCache {
  std::uint16_t surface_id = 0;
  std::uint64_t cache_key = 0;
  std::uint16_t cache_slot = 0;
  Rect16 rect_src;
  bool operator==(const SurfaceToCache&) const = default;
};

struct CacheToSurface {
  std::uint16_t cache_slot = 0;
  std::uint16_t surface_id = 0;
  std::vector<Point16> dest_pts;
  bool operator==(const CacheToSurface&) const = default;
};

struct EvictCacheEntry {
  std::uint16_t cache_slot = 0;
  bool operator==(const EvictCacheEntry&) const = default;
};

struct CreateSurface {
  std::uint16_t surface_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t pixel_format = GFX_PIXEL_FORMAT_XRGB_8888;
  bool operator==(const CreateSurface&) const = default;
};

struct DeleteSurface {
  std::uint16_t surface_id = 0;
  bool operator==(const DeleteSurface&) const = default;
};

struct StartFrame {
  std::uint32_t timestamp = 0;  // see make_timestamp
  std::uint32_t frame_id = 0;
  bool operator==(const StartFrame&) const = default;
};

struct EndFrame {
  std::uint32_t frame_id = 0;
  bool operator==(const EndFrame&) const = default;
};

struct FrameAcknowledge {
  std::uint32_t queue_depth = QUEUE_DEPTH_UNAVAILABLE;
  std::uint32_t frame_id = 0;
  std::uint32_t total_frames_decoded = 0;
  bool operator==(const FrameAcknowledge&) const = default;
};

struct ResetGraphics {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<MonitorDef> monitors;
  bool operator==(const ResetGraphics&) const = default;
};

struct MapSurfaceToOutput {
  std::uint16_t surface_id = 0;
  std::uint32_t output_origin_x = 0;
  std::uint32_t output_origin_y = 0;
  bool operator==(const MapSurfaceToOutput&) const = default;
};

struct CacheEntryMetadata {
  std::uint64_t cache_key = 0;
  std::uint32_t bitmap_length = 0;
  bool operator==(const CacheEntryMetadata&) const = default;
};

struct CacheImportOffer {
  std::vector<CacheEntryMetadata> entries;
  bool operator==(const CacheImportOffer&) const = default;
};

struct CacheImportReply {
  std::vector<std::uint16_t> cache_slots;
  bool operator==(const CacheImportReply&) const = default;
};

struct CapsAdvertise {
  std::vector<CapabilitySet> sets;
  bool operator==(const CapsAdvertise&) const = default;
};

struct CapsConfirm {
  CapabilitySet set;
  bool operator==(const CapsConfirm&) const = default;
};

struct MapSurfaceToWindow {
  std::uint16_t surface_id = 0;
  std::uint64_t window_id = 0;
  std::uint32_t mapped_width = 0;
  std::uint32_t mapped_height = 0;
  bool operator==(const MapSurfaceToWindow&) const = default;
};

struct QoeFrameAcknowledge {
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t time_diff_se = 0;
  std::uint16_t time_diff_edr = 0;
  bool operator==(const QoeFrameAcknowledge&) const = default;
};

struct MapSurfaceToScaledOutput {
  std::uint16_t surface_id = 0;
  std::uint32_t output_origin_x = 0;
  std::uint32_t output_origin_y = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  bool operator==(const MapSurfaceToScaledOutput&) const = default;
};

struct MapSurfaceToScaledWindow {
  std::uint16_t surface_id = 0;
  std::uint64_t window_id = 0;
  std::uint32_t mapped_width = 0;
  std::uint32_t mapped_height = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  bool operator==(const MapSurfaceToScaledWindow&) const = default;
};

// One graphics pipeline PDU of either direction.
using Pdu =
    std::variant<WireToSurface1, WireToSurface2, DeleteEncodingContext, SolidFill, SurfaceToSurface,
                 SurfaceToCache, CacheToSurface, EvictCacheEntry, CreateSurface, DeleteSurface,
                 StartFrame, EndFrame, FrameAcknowledge, ResetGraphics, MapSurfaceToOutput,
                 CacheImportOffer, CacheImportReply, CapsAdvertise, CapsConfirm, MapSurfaceToWindow,
                 QoeFrameAcknowledge, MapSurfaceToScaledOutput, MapSurfaceToScaledWindow>;

// The cmdId of a PDU value.
std::uint16_t cmd_id(const Pdu& pdu);
// "RDPGFX_CREATESURFACE_PDU" and the like, for errors and logs.
std::string_view pdu_name(std::uint16_t cmd_id);

// Appends one PDU (header included) to `w`. Values the wire cannot carry (a count past its
// field or limit, a size past kMaxSurfaceSide, an unknown pixel format) are errors, and
// nothing is appended then.
base::Status write_pdu(base::ByteWriter& w, const Pdu& pdu);
base::Result<base::Bytes> encode_pdu(const Pdu& pdu);

// Reads the 8-byte header at the start of `data` (pduLength within 8..data.size()).
base::Result<Header> decode_header(base::ByteView data);

// Decodes the one PDU at the start of `data`, which must be exactly pduLength bytes.
base::Result<Pdu> decode_pdu(base::ByteView data);

// Decodes the run of PDUs a (reassembled, decompressed) channel message carries. An unknown
// cmdId, a PDU that fails, or bytes that do not make a whole PDU are errors.
base::Result<std::vector<Pdu>> decode_pdus(base::ByteView data);

// The StartFrame timestamp of a UTC time of day: hours, minutes, seconds, milliseconds packed
// as bits 22..31, 16..21, 10..15 and 0..9.
std::uint32_t make_timestamp(unsigned hours, unsigned minutes, unsigned seconds,
                             unsigned milliseconds);

}  // namespace rdp::egfx
