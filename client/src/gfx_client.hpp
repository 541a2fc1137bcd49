// The client side of the graphics pipeline (MS-RDPEGFX) on the PDUs of common/rdp/egfx: it
// advertises capability sets, keeps the surfaces, hands each AVC420 bitstream to a video
// decoder and answers every End Frame with a Frame Acknowledge. `GfxEvents` and
// `VideoDecoder` are where a caller plugs in (client/src/gfx.hpp does so for the browser's
// H.264 pass-through).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/egfx/caps.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace kx_rdp::gfx {

// Events of the graphics pipeline the caller may care about; all but `capabilities` default
// to doing nothing.
class GfxEvents {
 public:
  virtual ~GfxEvents() = default;
  // The capability sets of the Caps Advertise PDU, in order.
  virtual std::vector<rdp::egfx::CapabilitySet> capabilities() = 0;
  virtual void on_caps_confirm(const rdp::egfx::CapabilitySet&) {}
  virtual void on_reset_graphics(std::uint32_t /*width*/, std::uint32_t /*height*/) {}
  virtual void on_surface_created(const rdp::egfx::CreateSurface&) {}
  virtual void on_surface_deleted(std::uint16_t /*surface_id*/) {}
  virtual void on_frame_complete(std::uint32_t /*frame_id*/) {}
};

// A decoded picture: RGBA, width x height; the pixels may be shared with the decoder, and a
// decoder whose pictures are never shown may leave them out (null).
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const base::Bytes> pixels;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // One AVC420 bitstream (Annex-B) for one wire-to-surface command.
  virtual base::Result<DecodedFrame> decode(base::ByteView bitstream) = 0;
};

// What the client composed: one decoded picture placed on a surface.
struct SurfaceUpdate {
  std::uint16_t surface_id = 0;
  rdp::egfx::Rect16 dest;
  DecodedFrame frame;
};

// The text of the error for a wire-to-surface command naming a surface that does not exist.
inline constexpr std::string_view kUnknownSurface = "unknown surface in WireToSurface";

// Undoes RDP_SEGMENTED_DATA (and its bulk compression) for one channel.
class SegmentedDecoder {
 public:
  virtual ~SegmentedDecoder() = default;
  virtual base::Result<base::Bytes> unwrap(base::ByteView segmented) = 0;
};

class GfxClient {
 public:
  // Without a segmented decoder, only uncompressed segments are accepted.
  GfxClient(GfxEvents& events, VideoDecoder& decoder, SegmentedDecoder* segmented = nullptr)
      : events_(events), decoder_(decoder), segmented_(segmented) {}

  // The Caps Advertise PDU to send when the channel opens.
  base::Result<std::vector<base::Bytes>> start();
  // One message of the server (RDP_SEGMENTED_DATA): the replies to send, in order.
  base::Result<std::vector<base::Bytes>> process(base::ByteView message);
  // The drawing output since the last call.
  std::vector<SurfaceUpdate> take_output() { return std::move(output_); }
  void close() { surfaces_.clear(); }

  std::uint32_t frames_decoded() const { return frames_decoded_; }
  size_t surface_count() const { return surfaces_.size(); }

 private:
  base::Status handle(const rdp::egfx::Pdu& pdu, std::vector<base::Bytes>& replies);

  GfxEvents& events_;
  VideoDecoder& decoder_;
  SegmentedDecoder* segmented_;
  std::map<std::uint16_t, rdp::egfx::CreateSurface> surfaces_;
  std::vector<SurfaceUpdate> output_;
  std::uint32_t frames_decoded_ = 0;
};

}  // namespace kx_rdp::gfx
