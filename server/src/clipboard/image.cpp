#include "server/src/clipboard/image.hpp"

#include <spng.h>
#include <tiffio.h>

#include <cstring>
#include <memory>

namespace quorix::clipboard {
namespace {

std::uint32_t u32(base::ByteView d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

base::Result<base::Bytes> encode_png(const base::Bytes& rgba, std::uint32_t w, std::uint32_t h) {
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Error("PNG encoder: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Clipboard images favour speed: the Sub filter and a fast deflate level.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr))
    return base::Error::msg("PNG encoder: {}", spng_strerror(e));
  if (int e = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE))
    return base::Error::msg("PNG encoder: {}", spng_strerror(e));
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return base::Error::msg("PNG encoder: {}", spng_strerror(err));
  base::Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

base::Result<RgbaImage> decode_png(base::ByteView png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return base::Error("PNG decoder: out of memory");
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()))
    return base::Error::msg("PNG decoder: {}", spng_strerror(e));
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr))
    return base::Error::msg("PNG decoder: {}", spng_strerror(e));
  if (std::uint64_t{ihdr.width} * ihdr.height * 4 > kMaxDecodedImageBytes)
    return base::Error::msg("image of {} x {} pixels exceeds the decode limit", ihdr.width,
                            ihdr.height);
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return base::Error::msg("PNG decoder: {}", spng_strerror(e));
  RgbaImage img{ihdr.width, ihdr.height, base::Bytes(size)};
  if (int e =
          spng_decode_image(ctx.get(), img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return base::Error::msg("PNG decoder: {}", spng_strerror(e));
  return img;
}

// libtiff reads from memory through these client procedures.
struct MemFile {
  base::ByteView data;
  std::uint64_t pos = 0;
};
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0 || f->pos >= f->data.size()) return 0;
  auto take = std::min<std::uint64_t>(std::uint64_t(n), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, take);
  f->pos += take;
  return tsize_t(take);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

base::Result<RgbaImage> decode_tiff(base::ByteView tiff) {
  // libtiff reports through process-wide handlers; they are silenced once for the process.
  static const bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  MemFile file{tiff, 0};
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(
      TIFFClientOpen("clipboard", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size,
                     mem_map, mem_unmap),
      TIFFClose);
  if (!t) return base::Error("TIFF decoder: not a readable TIFF");
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
    return base::Error("TIFF decoder: no image size");
  if (std::uint64_t{w} * h * 4 > kMaxDecodedImageBytes)
    return base::Error::msg("image of {} x {} pixels exceeds the decode limit", w, h);
  RgbaImage img{w, h, base::Bytes(std::size_t{w} * h * 4)};
  // TIFFReadRGBAImageOriented packs each pixel as ABGR in a 32-bit word: R in the low byte, so
  // on a little-endian host the bytes are R, G, B, A.
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return base::Error("TIFF decoder: corrupt or unsupported image data");
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t px = raster[i];
    img.pixels[4 * i] = std::uint8_t(TIFFGetR(px));
    img.pixels[4 * i + 1] = std::uint8_t(TIFFGetG(px));
    img.pixels[4 * i + 2] = std::uint8_t(TIFFGetB(px));
    img.pixels[4 * i + 3] = std::uint8_t(TIFFGetA(px));
  }
  return img;
}

}  // namespace

base::Result<base::Bytes> dib_to_png(base::ByteView dib) {
  if (dib.size() < 40) return base::Error("DIB shorter than BITMAPINFOHEADER");
  const std::uint32_t bi_size = u32(dib, 0);
  if (bi_size < 40 || bi_size > dib.size()) return base::Error::msg("bogus biSize {}", bi_size);
  const auto width = static_cast<std::int32_t>(u32(dib, 4));
  const auto height = static_cast<std::int32_t>(u32(dib, 8));
  if (width < 1) return base::Error::msg("invalid width {}", width);
  if (height == 0) return base::Error("invalid height 0");
  const std::uint16_t bpp = static_cast<std::uint16_t>(dib[14] | dib[15] << 8);
  const std::uint32_t compression = u32(dib, 16);
  if (compression != BI_RGB && compression != BI_BITFIELDS && compression != BI_ALPHABITFIELDS)
    return base::Error::msg("unsupported BI_COMPRESSION {}", compression);
  if (bpp != 24 && bpp != 32) return base::Error::msg("unsupported biBitCount {}", bpp);
  if (compression != BI_RGB && bpp == 24)
    return base::Error::msg("BI_BITFIELDS with biBitCount={} not supported", bpp);
  std::uint64_t offset = bi_size;
  if (bi_size == 40 && compression == BI_BITFIELDS) offset += 12;
  if (bi_size == 40 && compression == BI_ALPHABITFIELDS) offset += 16;
  // Everything in 64 bits: |INT32_MIN| and width × 4 do not fit 32 bits.
  const std::uint64_t rows =
      height < 0 ? std::uint64_t(-std::int64_t{height}) : std::uint64_t(height);
  const std::uint64_t w = std::uint64_t(width);
  const std::uint64_t bytes_pp = bpp / 8;
  const std::uint64_t stride = (w * bytes_pp + 3) / 4 * 4;
  // stride × rows can pass 2^64 for hostile headers; compare without multiplying first.
  const std::uint64_t avail = dib.size() >= offset ? dib.size() - offset : 0;
  if (dib.size() < offset || rows > avail / stride) {
    const unsigned __int128 need = (unsigned __int128)stride * rows + offset;
    const std::uint64_t shown = need > UINT64_MAX ? UINT64_MAX : std::uint64_t(need);
    return base::Error::msg("DIB payload truncated: have {}, need {}", dib.size(), shown);
  }
  base::Bytes rgba(w * rows * 4);
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint64_t src_row = height < 0 ? y : rows - 1 - y;
    const std::uint8_t* s = dib.data() + offset + src_row * stride;
    std::uint8_t* d = rgba.data() + y * w * 4;
    if (bpp == 24) {
      for (std::uint64_t x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    } else {
      for (std::uint64_t x = 0; x < w; ++x, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
    }
  }
  return encode_png(rgba, std::uint32_t(w), std::uint32_t(rows));
}

base::Result<RgbaImage> decode_image(base::ByteView image) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (image.size() >= 8 && std::memcmp(image.data(), kPng, 8) == 0) return decode_png(image);
  if (image.size() >= 4 &&
      ((image[0] == 'I' && image[1] == 'I' && image[2] == 42 && image[3] == 0) ||
       (image[0] == 'M' && image[1] == 'M' && image[2] == 0 && image[3] == 42)))
    return decode_tiff(image);
  return base::Error("unknown image format");
}

base::Result<base::Bytes> image_to_dib(base::ByteView image) {
  auto img = KX_TRY(decode_image(image));
  const std::uint64_t pixels = std::uint64_t{img.width} * img.height;
  base::Bytes out(40 + pixels * 4);
  std::uint8_t* h = out.data();
  put32(h, 40);
  put32(h + 4, img.width);
  put32(h + 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(img.height)));
  h[12] = 1;   // biPlanes
  h[14] = 32;  // biBitCount
  put32(h + 16, BI_RGB);
  put32(h + 20, static_cast<std::uint32_t>(pixels * 4));
  const std::uint8_t* s = img.pixels.data();
  std::uint8_t* d = out.data() + 40;
  for (std::uint64_t i = 0; i < pixels; ++i, s += 4, d += 4) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = s[3];
  }
  return out;
}

}  // namespace quorix::clipboard
