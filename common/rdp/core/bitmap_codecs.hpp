// The Bitmap Codecs capability set (TS_BITMAPCODECS_CAPABILITYSET): codec GUIDs and ids, with
// NSCodec and RemoteFX properties decoded and every other codec's properties kept raw.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// A GUID in its wire layout (Data1 u32 LE, Data2 u16 LE, Data3 u16 LE, Data4 8 bytes) kept as
// the 16 bytes on the wire.
using CodecGuid = std::array<std::uint8_t, 16>;

// Builds the wire bytes of a GUID written as {d1-d2-d3-d4[0..1]-d4[2..7]}.
constexpr CodecGuid make_guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                              std::array<std::uint8_t, 8> d4) {
  return {static_cast<std::uint8_t>(d1),
          static_cast<std::uint8_t>(d1 >> 8),
          static_cast<std::uint8_t>(d1 >> 16),
          static_cast<std::uint8_t>(d1 >> 24),
          static_cast<std::uint8_t>(d2),
          static_cast<std::uint8_t>(d2 >> 8),
          static_cast<std::uint8_t>(d3),
          static_cast<std::uint8_t>(d3 >> 8),
          d4[0],
          d4[1],
          d4[2],
          d4[3],
          d4[4],
          d4[5],
          d4[6],
          d4[7]};
}

// CODEC_GUID_NSCODEC {CA8D1BB9-000F-154F-589F-AE2D1A87E2D6}
constexpr CodecGuid kCodecGuidNsCodec =
    make_guid(0xCA8D1BB9, 0x000F, 0x154F, {0x58, 0x9F, 0xAE, 0x2D, 0x1A, 0x87, 0xE2, 0xD6});
// CODEC_GUID_REMOTEFX {76772F12-BD72-4463-AFB3-B73C9C6F7886}
constexpr CodecGuid kCodecGuidRemoteFx =
    make_guid(0x76772F12, 0xBD72, 0x4463, {0xAF, 0xB3, 0xB7, 0x3C, 0x9C, 0x6F, 0x78, 0x86});
// CODEC_GUID_IMAGE_REMOTEFX {2744CCD4-9D8A-4E74-803C-0ECBEEA19C54}
constexpr CodecGuid kCodecGuidImageRemoteFx =
    make_guid(0x2744CCD4, 0x9D8A, 0x4E74, {0x80, 0x3C, 0x0E, 0xCB, 0xEE, 0xA1, 0x9C, 0x54});
// CODEC_GUID_IGNORE {9C4351A6-3535-42AE-910C-CDFCE5760B58}
constexpr CodecGuid kCodecGuidIgnore =
    make_guid(0x9C4351A6, 0x3535, 0x42AE, {0x91, 0x0C, 0xCD, 0xFC, 0xE5, 0x76, 0x0B, 0x58});
// Our own codecs (QOI, and QOI with zstd), announced under GUIDs of our own.
constexpr CodecGuid kCodecGuidQoi =
    make_guid(0x4DAE9AF8, 0xB399, 0x4DF6, {0xB4, 0x3A, 0x66, 0x2F, 0xD9, 0xC0, 0xF5, 0xD6});
constexpr CodecGuid kCodecGuidQoiz =
    make_guid(0x229CB6AF, 0x6E1F, 0x4F2C, {0x8E, 0x5C, 0x34, 0x3A, 0x17, 0x18, 0xB8, 0x1B});

// TS_NSCODEC_CAPABILITYSET.
struct NsCodecProperties {
  std::uint8_t allow_dynamic_fidelity = 0;
  std::uint8_t allow_subsampling = 0;
  std::uint8_t color_loss_level = 3;
  bool operator==(const NsCodecProperties&) const = default;
};

// RemoteFX entropy algorithms (TS_RFX_ICAP entropyBits).
enum class RfxEntropy : std::uint8_t { Rlgr1 = 0x01, Rlgr3 = 0x04 };

// TS_RFX_ICAP.
struct RfxIcap {
  std::uint16_t version = 0x0100;  // CLW_VERSION_1_0
  std::uint16_t tile_size = 0x0040;
  std::uint8_t flags = 0;           // CODEC_MODE 0x02
  std::uint8_t col_conv_bits = 1;   // CLW_COL_CONV_ICT
  std::uint8_t transform_bits = 1;  // CLW_XFORM_DWT_53_A
  std::uint8_t entropy_bits = 0x04;
  bool operator==(const RfxIcap&) const = default;
};

// TS_RFX_CLNT_CAPS_CONTAINER with its one TS_RFX_CAPS / TS_RFX_CAPSET.
struct RfxClientCapsContainer {
  std::uint32_t capture_flags = 0;  // CARDP_CAPS_CAPTURE_NON_CAC 0x1
  std::vector<RfxIcap> icaps;
  bool operator==(const RfxClientCapsContainer&) const = default;
};

// The properties of a RemoteFX or image-RemoteFX codec: the client's capability container, or
// the server's (opaque) container kept raw.
struct RemoteFxProperties {
  std::optional<RfxClientCapsContainer> client;
  base::Bytes server;  // used when `client` is absent
  bool operator==(const RemoteFxProperties&) const = default;
};

enum class CodecKind : std::uint8_t { NsCodec, RemoteFx, ImageRemoteFx, Ignore, Qoi, Qoiz, Other };

// One TS_BITMAPCODEC. `properties` holds the decoded form for NSCodec and RemoteFX; every other
// codec's codecProperties are kept as raw bytes in `raw`.
struct BitmapCodec {
  CodecGuid guid{};
  std::uint8_t id = 0;
  std::variant<std::monostate, NsCodecProperties, RemoteFxProperties> properties;
  base::Bytes raw;
  bool operator==(const BitmapCodec&) const = default;

  CodecKind kind() const;
};

// Builders for the codecs this system offers.
BitmapCodec nscodec_codec(std::uint8_t id, NsCodecProperties p);
BitmapCodec remotefx_codec(std::uint8_t id, RemoteFxProperties p, bool image = false);
BitmapCodec raw_codec(const CodecGuid& guid, std::uint8_t id, base::Bytes properties = {});

struct BitmapCodecsCapability {
  std::vector<BitmapCodec> codecs;
  bool operator==(const BitmapCodecsCapability&) const = default;
};

// The body of the set (after the capability header).
base::Status encode_bitmap_codecs(const BitmapCodecsCapability& cap, base::ByteWriter& w);
size_t bitmap_codecs_size(const BitmapCodecsCapability& cap);
base::Result<BitmapCodecsCapability> decode_bitmap_codecs(base::ByteView body);

// TS_RFX_CLNT_CAPS_CONTAINER alone (the codecProperties of a client's RemoteFX codec).
void encode_rfx_client_container(const RfxClientCapsContainer& c, base::ByteWriter& w);
base::Result<RfxClientCapsContainer> decode_rfx_client_container(base::ByteView data);

}  // namespace rdp::core
