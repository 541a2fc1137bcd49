// The MS-RDPEGFX wire forms the graphics server sends and reads: the RDPGFX header, the PDUs
// of surface set-up and AVC420 frames, and the RDP_SEGMENTED_DATA wrapping (uncompressed).
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/rdp/server/egfx_server.hpp"

namespace tessel::egfx_wire {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint16_t kWireToSurface1 = 0x0001;
inline constexpr std::uint16_t kCreateSurface = 0x0009;
inline constexpr std::uint16_t kStartFrame = 0x000B;
inline constexpr std::uint16_t kEndFrame = 0x000C;
inline constexpr std::uint16_t kFrameAcknowledge = 0x000D;
inline constexpr std::uint16_t kResetGraphics = 0x000E;
inline constexpr std::uint16_t kMapSurfaceToOutput = 0x000F;
inline constexpr std::uint16_t kCacheImportOffer = 0x0010;
inline constexpr std::uint16_t kCacheImportReply = 0x0011;
inline constexpr std::uint16_t kCapsAdvertise = 0x0012;
inline constexpr std::uint16_t kCapsConfirm = 0x0013;
inline constexpr std::uint16_t kQoeFrameAcknowledge = 0x0016;
inline constexpr std::uint16_t kCodecAvc420 = 0x000B;

struct Header {
  std::uint16_t cmd = 0;
  std::uint16_t flags = 0;
  std::uint32_t length = 0;
};

inline base::Result<Header> read_header(base::ByteReader& r) {
  Header h;
  h.cmd = r.u16le("cmdId");
  h.flags = r.u16le("flags");
  h.length = r.u32le("pduLength");
  if (!r.ok()) return r.error();
  if (h.length < kHeaderSize || h.length - kHeaderSize > r.remaining())
    return base::Error("RDPGFX: pduLength outside the message");
  return h;
}

// A PDU: header then body, pduLength patched in.
template <class F>
base::Bytes pdu(std::uint16_t cmd, F&& body) {
  base::ByteWriter w;
  w.u16le(cmd);
  w.u16le(0);
  w.u32le(0);
  body(w);
  w.patch_u32le(4, static_cast<std::uint32_t>(w.size()));
  return w.take();
}

inline base::Result<std::vector<GfxCapSet>> decode_caps_advertise(base::ByteReader& r) {
  std::uint16_t count = r.u16le("capsSetCount");
  std::vector<GfxCapSet> out;
  for (std::uint16_t i = 0; i < count && r.ok(); ++i) {
    GfxCapSet c;
    c.version = r.u32le("version");
    std::uint32_t len = r.u32le("capsDataLength");
    if (!r.ok()) break;
    if (len > r.remaining()) return base::Error("RDPGFX CapsAdvertise: capsDataLength outside the PDU");
    auto d = r.bytes(len, "capsData");
    c.data.assign(d.begin(), d.end());
    if (c.data.size() >= 4)
      c.flags = std::uint32_t(c.data[0]) | std::uint32_t(c.data[1]) << 8 | std::uint32_t(c.data[2]) << 16 |
                std::uint32_t(c.data[3]) << 24;
    out.push_back(std::move(c));
  }
  if (!r.ok()) return r.error();
  return out;
}

inline base::Bytes caps_confirm(const GfxCapSet& c) {
  return pdu(kCapsConfirm, [&](base::ByteWriter& w) {
    w.u32le(c.version);
    w.u32le(static_cast<std::uint32_t>(c.data.size()));
    w.bytes(c.data);
  });
}

struct MonitorDef {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t flags = 0;
};

// Always 340 bytes, the monitor list padded.
inline base::Bytes reset_graphics(std::uint32_t w, std::uint32_t h, const std::vector<MonitorDef>& mons) {
  return pdu(kResetGraphics, [&](base::ByteWriter& out) {
    out.u32le(w);
    out.u32le(h);
    out.u32le(static_cast<std::uint32_t>(mons.size()));
    for (const auto& m : mons) {
      out.i32le(m.left);
      out.i32le(m.top);
      out.i32le(m.right);
      out.i32le(m.bottom);
      out.u32le(m.flags);
    }
    if (out.size() < 340) out.zeros(340 - out.size());
  });
}

inline base::Bytes create_surface(std::uint16_t id, std::uint16_t w, std::uint16_t h, std::uint8_t fmt) {
  return pdu(kCreateSurface, [&](base::ByteWriter& o) {
    o.u16le(id);
    o.u16le(w);
    o.u16le(h);
    o.u8(fmt);
  });
}

inline base::Bytes map_surface_to_output(std::uint16_t id, std::uint32_t x, std::uint32_t y) {
  return pdu(kMapSurfaceToOutput, [&](base::ByteWriter& o) {
    o.u16le(id);
    o.u16le(0);
    o.u32le(x);
    o.u32le(y);
  });
}

inline base::Bytes start_frame(std::uint32_t timestamp, std::uint32_t frame_id) {
  return pdu(kStartFrame, [&](base::ByteWriter& o) {
    o.u32le(timestamp);
    o.u32le(frame_id);
  });
}

inline base::Bytes end_frame(std::uint32_t frame_id) {
  return pdu(kEndFrame, [&](base::ByteWriter& o) { o.u32le(frame_id); });
}

// WireToSurface1 with the AVC420 codec: the destination is the regions' bounding box
// (exclusive), the metablock lists each region (exclusive bounds) with its QP and quality.
inline base::Bytes wire_to_surface_avc420(std::uint16_t surface, const std::vector<GfxRegion>& regions,
                                          base::ByteView bitstream) {
  std::uint16_t l = 0xFFFF, t = 0xFFFF, r = 0, b = 0;
  for (const auto& g : regions) {
    l = std::min(l, g.left);
    t = std::min(t, g.top);
    r = std::max<std::uint16_t>(r, static_cast<std::uint16_t>(g.right + 1));
    b = std::max<std::uint16_t>(b, static_cast<std::uint16_t>(g.bottom + 1));
  }
  if (regions.empty()) l = t = 0;
  return pdu(kWireToSurface1, [&](base::ByteWriter& o) {
    o.u16le(surface);
    o.u16le(kCodecAvc420);
    o.u8(0x20);
    o.u16le(l);
    o.u16le(t);
    o.u16le(r);
    o.u16le(b);
    std::size_t meta = 4 + regions.size() * 10;
    o.u32le(static_cast<std::uint32_t>(meta + bitstream.size()));
    o.u32le(static_cast<std::uint32_t>(regions.size()));
    for (const auto& g : regions) {
      o.u16le(g.left);
      o.u16le(g.top);
      o.u16le(static_cast<std::uint16_t>(g.right + 1));
      o.u16le(static_cast<std::uint16_t>(g.bottom + 1));
    }
    for (const auto& g : regions) {
      o.u8(g.qp & 0x3F);
      o.u8(g.quality);
    }
    o.bytes(bitstream);
  });
}

inline base::Bytes cache_import_reply(const std::vector<std::uint16_t>& slots) {
  return pdu(kCacheImportReply, [&](base::ByteWriter& o) {
    o.u16le(static_cast<std::uint16_t>(slots.size()));
    for (auto s : slots) o.u16le(s);
  });
}

// RDP_SEGMENTED_DATA, uncompressed (PACKET_COMPR_TYPE_RDP8 without PACKET_COMPRESSED): one
// segment up to 65,535 bytes, multipart beyond.
inline base::Bytes segmented(base::ByteView data) {
  constexpr std::size_t kMaxSegment = 65535;
  base::ByteWriter w;
  if (data.size() <= kMaxSegment) {
    w.reserve(data.size() + 2);
    w.u8(0xE0);
    w.u8(0x04);
    w.bytes(data);
    return w.take();
  }
  std::size_t n = (data.size() + kMaxSegment - 1) / kMaxSegment;
  w.reserve(data.size() + 7 + n * 5);
  w.u8(0xE1);
  w.u16le(static_cast<std::uint16_t>(n));
  w.u32le(static_cast<std::uint32_t>(data.size()));
  for (std::size_t off = 0; off < data.size(); off += kMaxSegment) {
    std::size_t len = std::min(kMaxSegment, data.size() - off);
    w.u32le(static_cast<std::uint32_t>(len + 1));
    w.u8(0x04);
    w.bytes(data.subspan(off, len));
  }
  return w.take();
}

}  // namespace tessel::egfx_wire
