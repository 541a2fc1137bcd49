#include "client/src/clipboard_image.hpp"

#include <spng.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace kx_rdp::clipboard {
namespace {

std::uint32_t u32(base::ByteView d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t u16(base::ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
void put32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One colour mask: the contiguous run of bits a channel occupies, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // the largest value of the run; 0 for an absent channel
  std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
    if (max == 0) return absent;
    std::uint32_t v = (px & mask) >> shift;
    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
  }
};

std::optional<Channel> channel_of(std::uint32_t mask) {
  if (mask == 0) return Channel{};
  int shift = std::countr_zero(mask);
  std::uint32_t run = mask >> shift;
  if ((run & (run + 1)) != 0) return std::nullopt;  // not contiguous
  return Channel{mask, shift, run};
}

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

}  // namespace

base::Result<base::Bytes> dib_to_png(base::ByteView dib) {
  if (dib.size() < 40) return base::Error("DIB 比 BITMAPINFOHEADER 还短");
  const std::uint32_t bi_size = u32(dib, 0);
  if (bi_size < 40 || bi_size > dib.size()) return base::Error::msg("biSize 不对：{}", bi_size);
  const auto width = static_cast<std::int32_t>(u32(dib, 4));
  const auto height = static_cast<std::int32_t>(u32(dib, 8));
  if (width <= 0 || height == 0) return base::Error("图片尺寸不对");
  const std::uint16_t bpp = u16(dib, 14);
  const std::uint32_t compression = u32(dib, 16);
  if (compression != BI_RGB && compression != BI_BITFIELDS && compression != BI_ALPHABITFIELDS)
    return base::Error::msg("不支持的压缩方式 {}", compression);
  if (bpp != 24 && bpp != 32) return base::Error::msg("不支持的 biBitCount {}", bpp);
  if (compression != BI_RGB && bpp == 24) return base::Error("BI_BITFIELDS 只支持 32bpp");
  // |biHeight| in 64 bits: INT32_MIN has no 32-bit negation.
  const std::uint64_t rows = height < 0 ? std::uint64_t(-std::int64_t{height}) : std::uint64_t(height);
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  if (w * rows > kMaxImagePixels) return base::Error::msg("DIB 尺寸过大：{} × {}", w, rows);

  // The colour masks follow a 40-byte header (three, or four with alpha); larger headers hold
  // them at offset 40 (red, green, blue, alpha).
  std::uint64_t start = bi_size;
  std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  if (compression != BI_RGB) {
    const std::size_t count = compression == BI_ALPHABITFIELDS || bi_size >= 56 ? 4 : 3;
    const std::size_t at = 40;
    if (bi_size == 40) {
      start = 40 + 4 * count;
    } else if (bi_size < 40 + 4 * count) {
      return base::Error::msg("biSize 不对：{}", bi_size);
    }
    if (dib.size() < at + 4 * count)
      return base::Error::msg("DIB 数据不完整：有 {}，需要 {}", dib.size(), at + 4 * count);
    for (std::size_t i = 0; i < count; ++i) masks[i] = u32(dib, at + 4 * i);
  }
  const std::uint64_t stride = (w * bpp / 8 + 3) / 4 * 4;
  const std::uint64_t needed = start + stride * rows;
  if (dib.size() < needed)
    return base::Error::msg("DIB 数据不完整：有 {}，需要 {}", dib.size(), needed);

  Channel ch[4];
  for (int i = 0; i < 4; ++i) {
    auto c = channel_of(masks[i]);
    if (!c) return base::Error::msg("不支持的颜色掩码 0x{:08X}", masks[i]);
    ch[i] = *c;
  }
  const bool fast = masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF &&
                    (masks[3] == 0xFF000000 || masks[3] == 0);

  base::Bytes rgba(w * rows * 4);
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint64_t src_row = height < 0 ? y : rows - 1 - y;
    const std::uint8_t* s = dib.data() + start + src_row * stride;
    std::uint8_t* d = rgba.data() + y * w * 4;
    if (bpp == 24 || compression == BI_RGB || fast) {
      const bool alpha = bpp == 32 && compression != BI_RGB && masks[3] != 0;
      const std::size_t step = bpp / 8;
      for (std::uint64_t x = 0; x < w; ++x, s += step, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = alpha ? s[3] : 255;
      }
    } else {
      for (std::uint64_t x = 0; x < w; ++x, s += 4, d += 4) {
        const std::uint32_t px = u32(base::ByteView(s, 4), 0);
        d[0] = ch[0].get(px, 0);
        d[1] = ch[1].get(px, 0);
        d[2] = ch[2].get(px, 0);
        d[3] = ch[3].get(px, 255);
      }
    }
  }

  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Error("PNG 编码失败: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // The frame images' settings: the Sub filter on every row, the fastest deflate level.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(w);
  ihdr.height = static_cast<std::uint32_t>(rows);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return base::Error::msg("PNG 编码失败: {}", spng_strerror(rc));
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return base::Error::msg("PNG 编码失败: {}", spng_strerror(err));
  base::Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

base::Result<base::Bytes> png_to_dib(base::ByteView png) {
  if (png.size() > kMaxPngBytes) return base::Error::msg("PNG 超过上限：{} 字节", png.size());
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return base::Error("PNG 解析失败: out of memory");
  spng_set_chunk_limits(ctx.get(), kPngDecoderMemory, kPngDecoderMemory);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return base::Error::msg("PNG 解析失败: {}", spng_strerror(rc));
  const std::uint64_t w = ihdr.width, h = ihdr.height;
  if (w * h > kMaxImagePixels) return base::Error::msg("PNG 尺寸过大：{} × {}", w, h);
  std::size_t size = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) return base::Error::msg("PNG 解码失败: {}", spng_strerror(rc));
  base::Bytes out;
  out.reserve(40 + size);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(w));
  put32(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(h)));
  put16(out, 1);
  put16(out, 32);
  put32(out, BI_RGB);
  put32(out, static_cast<std::uint32_t>(w * h * 4));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  out.resize(40 + size);
  rc = spng_decode_image(ctx.get(), out.data() + 40, size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (rc != 0) return base::Error::msg("PNG 解码失败: {}", spng_strerror(rc));
  // RGBA to BGRA in place.
  for (std::size_t i = 40; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

}  // namespace kx_rdp::clipboard
