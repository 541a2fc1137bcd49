#include "common/rdp/core/bitmap_codecs.hpp"

#include <algorithm>

namespace rdp::core {

namespace {

constexpr std::uint16_t kCbyCaps = 0xCBC0;
constexpr std::uint16_t kCbyCapset = 0xCBC1;
constexpr std::uint16_t kClyCapset = 0xCFC0;
constexpr size_t kIcapSize = 8;

size_t rfx_container_size(const RfxClientCapsContainer& c) {
  return 12 + 8 + 13 + kIcapSize * c.icaps.size();
}

size_t properties_size(const BitmapCodec& c) {
  if (std::holds_alternative<NsCodecProperties>(c.properties)) return 3;
  if (const auto* rfx = std::get_if<RemoteFxProperties>(&c.properties))
    return rfx->client ? rfx_container_size(*rfx->client) : rfx->server.size();
  return c.raw.size();
}

}  // namespace

CodecKind BitmapCodec::kind() const {
  if (guid == kCodecGuidNsCodec) return CodecKind::NsCodec;
  if (guid == kCodecGuidRemoteFx) return CodecKind::RemoteFx;
  if (guid == kCodecGuidImageRemoteFx) return CodecKind::ImageRemoteFx;
  if (guid == kCodecGuidIgnore) return CodecKind::Ignore;
  if (guid == kCodecGuidQoi) return CodecKind::Qoi;
  if (guid == kCodecGuidQoiz) return CodecKind::Qoiz;
  return CodecKind::Other;
}

BitmapCodec nscodec_codec(std::uint8_t id, NsCodecProperties p) {
  BitmapCodec c;
  c.guid = kCodecGuidNsCodec;
  c.id = id;
  c.properties = p;
  return c;
}

BitmapCodec remotefx_codec(std::uint8_t id, RemoteFxProperties p, bool image) {
  BitmapCodec c;
  c.guid = image ? kCodecGuidImageRemoteFx : kCodecGuidRemoteFx;
  c.id = id;
  c.properties = std::move(p);
  return c;
}

BitmapCodec raw_codec(const CodecGuid& guid, std::uint8_t id, base::Bytes properties) {
  BitmapCodec c;
  c.guid = guid;
  c.id = id;
  c.raw = std::move(properties);
  return c;
}

void encode_rfx_client_container(const RfxClientCapsContainer& c, base::ByteWriter& w) {
  const size_t caps_len = 8 + 13 + kIcapSize * c.icaps.size();
  w.u32le(static_cast<std::uint32_t>(12 + caps_len));
  w.u32le(c.capture_flags);
  w.u32le(static_cast<std::uint32_t>(caps_len));
  // TS_RFX_CAPS
  w.u16le(kCbyCaps);
  w.u32le(8);
  w.u16le(1);
  // TS_RFX_CAPSET
  w.u16le(kCbyCapset);
  w.u32le(static_cast<std::uint32_t>(13 + kIcapSize * c.icaps.size()));
  w.u8(1);  // codecId
  w.u16le(kClyCapset);
  w.u16le(static_cast<std::uint16_t>(c.icaps.size()));
  w.u16le(kIcapSize);
  for (const auto& i : c.icaps) {
    w.u16le(i.version);
    w.u16le(i.tile_size);
    w.u8(i.flags);
    w.u8(i.col_conv_bits);
    w.u8(i.transform_bits);
    w.u8(i.entropy_bits);
  }
}

base::Result<RfxClientCapsContainer> decode_rfx_client_container(base::ByteView data) {
  base::ByteReader r(data, "TS_RFX_CLNT_CAPS_CONTAINER");
  RfxClientCapsContainer c;
  std::uint32_t length = r.u32le("length");
  if (r.ok() && length != data.size())
    r.fail("length", fmt::format("{} does not match {}", length, data.size()));
  c.capture_flags = r.u32le("captureFlags");
  std::uint32_t caps_length = r.u32le("capsLength");
  auto caps = r.sub(caps_length, "capsData");
  if (caps.u16le("blockType") != kCbyCaps && caps.ok()) caps.fail("blockType", "not CBY_CAPS");
  caps.u32le("blockLen");
  std::uint16_t num_capsets = caps.u16le("numCapsets");
  if (caps.ok() && num_capsets != 1)
    caps.fail("numCapsets", fmt::format("{} (expected 1)", num_capsets));
  if (caps.u16le("capset blockType") != kCbyCapset && caps.ok())
    caps.fail("capset blockType", "not CBY_CAPSET");
  caps.u32le("capset blockLen");
  caps.u8("codecId");
  if (caps.u16le("capsetType") != kClyCapset && caps.ok())
    caps.fail("capsetType", "not CLY_CAPSET");
  std::uint16_t num_icaps = caps.u16le("numIcaps");
  std::uint16_t icap_len = caps.u16le("icapLen");
  if (caps.ok() && icap_len < kIcapSize)
    caps.fail("icapLen", fmt::format("{} is shorter than {}", icap_len, kIcapSize));
  if (!caps.ok()) return caps.error();
  if (!r.ok()) return r.error();
  c.icaps.reserve(std::min<size_t>(num_icaps, caps.remaining() / kIcapSize));
  for (std::uint16_t n = 0; n < num_icaps; ++n) {
    auto ir = caps.sub(icap_len, "icapsData");
    RfxIcap i;
    i.version = ir.u16le("version");
    i.tile_size = ir.u16le("tileSize");
    i.flags = ir.u8("flags");
    i.col_conv_bits = ir.u8("colConvBits");
    i.transform_bits = ir.u8("transformBits");
    i.entropy_bits = ir.u8("entropyBits");
    if (!ir.ok()) return ir.error();
    c.icaps.push_back(i);
  }
  return c;
}

size_t bitmap_codecs_size(const BitmapCodecsCapability& cap) {
  size_t n = 1;
  for (const auto& c : cap.codecs) n += 16 + 1 + 2 + properties_size(c);
  return n;
}

base::Status encode_bitmap_codecs(const BitmapCodecsCapability& cap, base::ByteWriter& w) {
  if (cap.codecs.size() > 255)
    return base::Error::msg("Bitmap Codecs capability set: bitmapCodecCount: {} codecs exceed 255",
                            cap.codecs.size());
  w.u8(static_cast<std::uint8_t>(cap.codecs.size()));
  for (const auto& c : cap.codecs) {
    size_t plen = properties_size(c);
    if (plen > 0xFFFF)
      return base::Error::msg(
          "Bitmap Codecs capability set: codecPropertiesLength: {} exceeds 65535", plen);
    w.bytes(c.guid);
    w.u8(c.id);
    w.u16le(static_cast<std::uint16_t>(plen));
    if (const auto* ns = std::get_if<NsCodecProperties>(&c.properties)) {
      w.u8(ns->allow_dynamic_fidelity);
      w.u8(ns->allow_subsampling);
      w.u8(ns->color_loss_level);
    } else if (const auto* rfx = std::get_if<RemoteFxProperties>(&c.properties)) {
      if (rfx->client)
        encode_rfx_client_container(*rfx->client, w);
      else
        w.bytes(rfx->server);
    } else {
      w.bytes(c.raw);
    }
  }
  return {};
}

base::Result<BitmapCodecsCapability> decode_bitmap_codecs(base::ByteView body) {
  base::ByteReader r(body, "Bitmap Codecs capability set");
  BitmapCodecsCapability cap;
  std::uint8_t count = r.u8("bitmapCodecCount");
  for (unsigned n = 0; n < count && r.ok(); ++n) {
    BitmapCodec c;
    auto g = r.bytes(16, "codecGUID");
    if (!r.ok()) break;
    std::copy(g.begin(), g.end(), c.guid.begin());
    c.id = r.u8("codecID");
    std::uint16_t plen = r.u16le("codecPropertiesLength");
    auto props = r.bytes(plen, "codecProperties");
    if (!r.ok()) break;
    CodecKind kind = c.kind();
    if (kind == CodecKind::NsCodec && props.size() == 3) {
      c.properties = NsCodecProperties{props[0], props[1], props[2]};
    } else if (kind == CodecKind::RemoteFx || kind == CodecKind::ImageRemoteFx) {
      RemoteFxProperties p;
      // A client sends its capability container; the server's container is opaque.
      auto client = decode_rfx_client_container(props);
      if (client)
        p.client = std::move(client).value();
      else
        p.server.assign(props.begin(), props.end());
      c.properties = std::move(p);
    } else {
      c.raw.assign(props.begin(), props.end());
    }
    cap.codecs.push_back(std::move(c));
  }
  if (!r.ok()) return r.error();
  return cap;
}

}  // namespace rdp::core
