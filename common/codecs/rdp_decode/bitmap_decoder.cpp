#include "common/codecs/rdp_decode/bitmap_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/codecs/rdp_decode/library.hpp"

namespace codecs::rdp_decode {

void RgbaImage::reset(std::uint16_t w, std::uint16_t h) {
  width = w;
  height = h;
  data.assign(static_cast<size_t>(w) * h * 4, 0);
  for (size_t i = 3; i < data.size(); i += 4) data[i] = 255;
}

void RgbaImage::prepare(std::uint16_t w, std::uint16_t h) {
  if (!data.empty()) return;
  // Writing the bytes is what faults the pages in; clear() keeps the capacity.
  data.resize(static_cast<size_t>(w) * h * 4);
  data.clear();
}

struct BitmapDecoder::Contexts {
  const Library* lib = nullptr;  // set when the first context is made
  BITMAP_INTERLEAVED_CONTEXT* interleaved = nullptr;
  BITMAP_PLANAR_CONTEXT* planar = nullptr;
  RFX_CONTEXT* rfx = nullptr;
  ~Contexts() {
    if (interleaved) lib->bitmap_interleaved_context_free(interleaved);
    if (planar) lib->freerdp_bitmap_planar_context_free(planar);
    if (rfx) lib->rfx_context_free(rfx);
  }
};

BitmapDecoder::BitmapDecoder() : ctx_(std::make_unique<Contexts>()) {}
BitmapDecoder::~BitmapDecoder() = default;

void BitmapDecoder::prepare(std::uint16_t w, std::uint16_t h) {
  if (scratch_.size() < static_cast<size_t>(w) * h * 4)
    scratch_.resize(static_cast<size_t>(w) * h * 4);
}

namespace {

// Copies a top-down RGBX `w` × `h` picture into the image at (left, top), cut to `max_w` ×
// `max_h` and the image, with alpha 255. Returns the rectangle written.
std::optional<ChangedRect> place(RgbaImage& image, const std::uint8_t* src, std::uint32_t w,
                                 std::uint32_t h, std::uint32_t left, std::uint32_t top,
                                 std::uint32_t max_w, std::uint32_t max_h) {
  if (left >= image.width || top >= image.height) return std::nullopt;
  const std::uint32_t cw = std::min({w, max_w, static_cast<std::uint32_t>(image.width - left)});
  const std::uint32_t ch = std::min({h, max_h, static_cast<std::uint32_t>(image.height - top)});
  if (cw == 0 || ch == 0) return std::nullopt;
  for (std::uint32_t y = 0; y < ch; ++y) {
    const std::uint8_t* s = src + static_cast<size_t>(y) * w * 4;
    std::uint8_t* d = image.data.data() + ((static_cast<size_t>(top) + y) * image.width + left) * 4;
    std::memcpy(d, s, static_cast<size_t>(cw) * 4);
    for (std::uint32_t x = 0; x < cw; ++x) d[x * 4 + 3] = 255;
  }
  return ChangedRect{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                     static_cast<std::uint16_t>(left + cw - 1),
                     static_cast<std::uint16_t>(top + ch - 1)};
}

base::Status check_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
    return base::Error::msg("bitmap size {}x{} out of range", w, h);
  return {};
}

// Uncompressed bitmap rows (bottom-up, each padded to 4 bytes) to top-down RGBX.
base::Status raw_bitmap(base::ByteView data, std::uint32_t w, std::uint32_t h, std::uint16_t bpp,
                        base::Bytes& out) {
  const std::uint32_t bytes_pp = (bpp + 7) / 8;
  if (bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)
    return base::Error::msg("uncompressed bitmap of {} bits per pixel not supported", bpp);
  const size_t stride = (static_cast<size_t>(w) * bytes_pp + 3) & ~size_t{3};
  if (data.size() < stride * h) return base::Error::msg("uncompressed bitmap too short");
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = data.data() + (h - 1 - y) * stride;
    std::uint8_t* d = out.data() + static_cast<size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, d += 4) {
      if (bytes_pp >= 3) {
        const std::uint8_t* p = s + x * bytes_pp;
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
      } else {
        const unsigned v = s[x * 2] | (s[x * 2 + 1] << 8);
        if (bpp == 16) {
          d[0] = static_cast<std::uint8_t>(((v >> 11) & 0x1F) * 255 / 31);
          d[1] = static_cast<std::uint8_t>(((v >> 5) & 0x3F) * 255 / 63);
          d[2] = static_cast<std::uint8_t>((v & 0x1F) * 255 / 31);
        } else {
          d[0] = static_cast<std::uint8_t>(((v >> 10) & 0x1F) * 255 / 31);
          d[1] = static_cast<std::uint8_t>(((v >> 5) & 0x1F) * 255 / 31);
          d[2] = static_cast<std::uint8_t>((v & 0x1F) * 255 / 31);
        }
      }
      d[3] = 255;
    }
  }
  return {};
}

}  // namespace

base::Result<base::Bytes> pointer_rgba(std::uint16_t xor_bpp, std::uint16_t width,
                                       std::uint16_t height, base::ByteView xor_mask,
                                       base::ByteView and_mask) {
  if (width == 0 || height == 0 || width > 384 || height > 384)
    return base::Error::msg("pointer size {}x{} out of range", width, height);
  if (xor_bpp != 1 && xor_bpp != 8 && xor_bpp != 16 && xor_bpp != 24 && xor_bpp != 32)
    return base::Error::msg("pointer of {} bits per pixel not supported", xor_bpp);
  // The masks' lengths must cover their rows (each padded to 2 bytes) before they are read.
  const size_t xor_row = ((static_cast<size_t>(width) * xor_bpp + 15) / 16) * 2;
  const size_t and_row = ((static_cast<size_t>(width) + 15) / 16) * 2;
  if (xor_mask.size() < xor_row * height) return base::Error::msg("pointer XOR mask too short");
  if (!and_mask.empty() && and_mask.size() < and_row * height)
    return base::Error::msg("pointer AND mask too short");
  if (xor_bpp == 8) return base::Error::msg("palette pointers not supported");
  const Library* lib = KX_TRY(library());
  base::Bytes out(static_cast<size_t>(width) * height * 4, 0);
  if (!lib->freerdp_image_copy_from_pointer_data(
          out.data(), PIXEL_FORMAT_RGBA32, width * 4u, 0, 0, width, height, xor_mask.data(),
          static_cast<UINT32>(xor_mask.size()), and_mask.empty() ? nullptr : and_mask.data(),
          static_cast<UINT32>(and_mask.size()), xor_bpp, nullptr))
    return base::Error::msg("pointer shape does not decode");
  return out;
}

base::Result<std::optional<ChangedRect>> BitmapDecoder::bitmap(
    RgbaImage& image, std::uint16_t left, std::uint16_t top, std::uint16_t right,
    std::uint16_t bottom, std::uint16_t width, std::uint16_t height, std::uint16_t bpp,
    bool compressed, base::ByteView data) {
  KX_TRY(check_size(width, height));
  if (right < left || bottom < top) return std::optional<ChangedRect>{};
  // A bitmap far larger than the desktop is refused before anything is allocated for it.
  if (width > image.width + 64u || height > image.height + 64u)
    return base::Error::msg("bitmap {}x{} exceeds the desktop", width, height);
  scratch_.assign(static_cast<size_t>(width) * height * 4, 0);
  if (!compressed) {
    KX_TRY(raw_bitmap(data, width, height, bpp, scratch_));
  } else if (bpp == 32) {
    ctx_->lib = KX_TRY(library());
    if (!ctx_->planar) ctx_->planar = ctx_->lib->freerdp_bitmap_planar_context_new(0, 64, 64);
    if (!ctx_->planar) return base::Error::msg("planar decoder unavailable");
    if (!ctx_->lib->planar_decompress(ctx_->planar, data.data(), static_cast<UINT32>(data.size()),
                                      width, height, scratch_.data(), PIXEL_FORMAT_RGBX32,
                                      width * 4u, 0, 0, width, height, TRUE))
      return base::Error::msg("planar bitmap does not decode");
  } else {
    if (bpp != 15 && bpp != 16 && bpp != 24)
      return base::Error::msg("compressed bitmap of {} bits per pixel not supported", bpp);
    ctx_->lib = KX_TRY(library());
    if (!ctx_->interleaved) ctx_->interleaved = ctx_->lib->bitmap_interleaved_context_new(FALSE);
    if (!ctx_->interleaved) return base::Error::msg("interleaved decoder unavailable");
    if (!ctx_->lib->interleaved_decompress(
            ctx_->interleaved, data.data(), static_cast<UINT32>(data.size()), width, height, bpp,
            scratch_.data(), PIXEL_FORMAT_RGBX32, width * 4u, 0, 0, width, height, nullptr))
      return base::Error::msg("interleaved bitmap does not decode");
  }
  return place(image, scratch_.data(), width, height, left, top, right - left + 1u,
               bottom - top + 1u);
}

base::Result<std::optional<ChangedRect>> BitmapDecoder::surface_bits(
    RgbaImage& image, std::uint16_t left, std::uint16_t top, std::uint16_t width,
    std::uint16_t height, bool rfx, base::ByteView data) {
  KX_TRY(check_size(width, height));
  // A surface far larger than the desktop is refused before anything is allocated for it.
  if (width > image.width + 64u || height > image.height + 64u)
    return base::Error::msg("surface bits {}x{} exceed the desktop", width, height);
  scratch_.assign(static_cast<size_t>(width) * height * 4, 0);
  if (rfx) {
    ctx_->lib = KX_TRY(library());
    const Library& lib = *ctx_->lib;
    if (!ctx_->rfx) ctx_->rfx = make_rfx_decoder();
    if (!ctx_->rfx) return base::Error::msg("RemoteFX decoder unavailable");
    REGION16 invalid;
    lib.region16_init(&invalid);
    const BOOL ok =
        lib.rfx_process_message(ctx_->rfx, data.data(), static_cast<UINT32>(data.size()), 0, 0,
                                scratch_.data(), PIXEL_FORMAT_RGBX32, width * 4u, height, &invalid);
    lib.region16_uninit(&invalid);
    if (!ok) return base::Error::msg("RemoteFX message does not decode");
  } else {
    if (data.size() < static_cast<size_t>(width) * height * 4)
      return base::Error::msg("uncompressed surface bits too short");
    for (size_t i = 0; i < scratch_.size(); i += 4) {
      scratch_[i] = data[i + 2];
      scratch_[i + 1] = data[i + 1];
      scratch_[i + 2] = data[i];
    }
  }
  return place(image, scratch_.data(), width, height, left, top, width, height);
}

}  // namespace codecs::rdp_decode
