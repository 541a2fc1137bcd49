// libfreerdp2's RemoteFX and NSCodec functions, called through their public API only: its
// decoders check what our encoders produce, and its encoders are the reference the benchmarks
// compare against.
#pragma once

#include <freerdp/codec/color.h>
#include <freerdp/codec/nsc.h>
#include <freerdp/codec/region.h>
#include <freerdp/codec/rfx.h>
#include <winpr/stream.h>

#include <cstdint>
#include <span>
#include <vector>

namespace freerdp_ref {

// Decodes RemoteFX messages into a BGRX picture of the channel's size, one context for a sequence.
class RfxDecoder {
 public:
  RfxDecoder() : ctx_(rfx_context_new(FALSE)) {
    rfx_context_set_pixel_format(ctx_, PIXEL_FORMAT_BGRX32);
  }
  ~RfxDecoder() { rfx_context_free(ctx_); }
  RfxDecoder(const RfxDecoder&) = delete;
  RfxDecoder& operator=(const RfxDecoder&) = delete;

  // dst: width * height * 4 bytes, rows top-down; the fourth byte of every pixel is 0.
  bool decode(std::span<const std::uint8_t> msg, std::uint32_t width, std::uint32_t height,
              std::vector<std::uint8_t>& dst) {
    dst.assign(static_cast<std::size_t>(width) * height * 4, 0);
    REGION16 invalid;
    region16_init(&invalid);
    const BOOL ok =
        rfx_process_message(ctx_, msg.data(), static_cast<UINT32>(msg.size()), 0, 0, dst.data(),
                            PIXEL_FORMAT_BGRX32, width * 4, height, &invalid);
    region16_uninit(&invalid);
    // The decoder copies the X byte from its pooled tile buffers without ever setting it, so it
    // holds whatever that memory held before (valgrind: uninitialised); it is not part of the
    // picture, and leaving it would make equal frames compare unequal.
    for (std::size_t i = 3; i < dst.size(); i += 4) dst[i] = 0;
    return ok;
  }

 private:
  RFX_CONTEXT* ctx_;
};

// NSCodec bitmap stream to a BGRX picture; the stream's rows run bottom-up.
inline bool nsc_decode(std::span<const std::uint8_t> data, std::uint32_t width,
                       std::uint32_t height, std::vector<std::uint8_t>& dst) {
  NSC_CONTEXT* ctx = nsc_context_new();
  if (!ctx) return false;
  dst.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const BOOL ok = nsc_process_message(
      ctx, 32, width, height, data.data(), static_cast<UINT32>(data.size()), dst.data(),
      PIXEL_FORMAT_BGRX32, width * 4, 0, 0, width, height, FREERDP_FLIP_VERTICAL);
  nsc_context_free(ctx);
  return ok;
}

// The reference RemoteFX encoder (RLGR3 unless told otherwise).
class RfxEncoder {
 public:
  RfxEncoder(std::uint32_t width, std::uint32_t height, bool rlgr3 = true)
      : ctx_(rfx_context_new(TRUE)) {
    rfx_context_reset(ctx_, width, height);
    ctx_->mode = rlgr3 ? RLGR3 : RLGR1;
    rfx_context_set_pixel_format(ctx_, PIXEL_FORMAT_BGRX32);
    stream_ = Stream_New(nullptr, 1024);
  }
  ~RfxEncoder() {
    Stream_Free(stream_, TRUE);
    rfx_context_free(ctx_);
  }
  RfxEncoder(const RfxEncoder&) = delete;
  RfxEncoder& operator=(const RfxEncoder&) = delete;

  // The timed part: the tiles encoded into a message.
  RFX_MESSAGE* encode_message(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h,
                              std::size_t stride) {
    RFX_RECT rect{0, 0, static_cast<UINT16>(w), static_cast<UINT16>(h)};
    return rfx_encode_message(ctx_, &rect, 1, bgra, w, h, stride);
  }
  // The message written out as bytes (and freed).
  std::span<const std::uint8_t> write(RFX_MESSAGE* m) {
    Stream_SetPosition(stream_, 0);
    rfx_write_message(ctx_, stream_, m);
    rfx_message_free(ctx_, m);
    return {Stream_Buffer(stream_), Stream_GetPosition(stream_)};
  }
  std::span<const std::uint8_t> encode(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h,
                                       std::size_t stride) {
    return write(encode_message(bgra, w, h, stride));
  }

 private:
  RFX_CONTEXT* ctx_;
  wStream* stream_;
};

// The reference NSCodec encoder at a colour loss level, without chroma subsampling.
class NscEncoder {
 public:
  NscEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t color_loss_level)
      : ctx_(nsc_context_new()) {
    nsc_context_set_parameters(ctx_, NSC_COLOR_LOSS_LEVEL, color_loss_level);
    nsc_context_set_parameters(ctx_, NSC_ALLOW_SUBSAMPLING, 0);
    nsc_context_set_parameters(ctx_, NSC_COLOR_FORMAT, PIXEL_FORMAT_BGRA32);
    nsc_context_reset(ctx_, width, height);
    stream_ = Stream_New(nullptr, static_cast<std::size_t>(width) * height * 5 + 1024);
  }
  ~NscEncoder() {
    Stream_Free(stream_, TRUE);
    nsc_context_free(ctx_);
  }
  NscEncoder(const NscEncoder&) = delete;
  NscEncoder& operator=(const NscEncoder&) = delete;

  std::span<const std::uint8_t> encode(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h,
                                       std::size_t stride) {
    Stream_SetPosition(stream_, 0);
    nsc_compose_message(ctx_, stream_, bgra, w, h, static_cast<UINT32>(stride));
    return {Stream_Buffer(stream_), Stream_GetPosition(stream_)};
  }

 private:
  NSC_CONTEXT* ctx_;
  wStream* stream_;
};

}  // namespace freerdp_ref
