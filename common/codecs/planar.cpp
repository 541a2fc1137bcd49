#include "common/codecs/planar.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/codecs/planar_kernels.hpp"

namespace codecs::planar {
namespace {

// Bytes per row of the planes: the stream width plus slack, so rows never share a cache line
// tail with the next row's first loads.
size_t plane_pitch(std::uint16_t stream_width) { return (size_t(stream_width) + 63) & ~size_t(63); }

// Control byte of a segment: cRawBytes in the high nibble, nRunLength in the low one.
inline std::uint8_t control(size_t raw, size_t run) {
  return static_cast<std::uint8_t>((raw << 4) | run);
}

// A run of `run` (≥ 3) more copies of the last value written, with no raw bytes: the extended
// forms carry 16–31 (nRunLength 1) and 32–47 (nRunLength 2), the plain form 3–15.
inline std::uint8_t* write_pure_run(std::uint8_t* p, size_t run) {
  while (run > 0) {
    size_t n = run >= 32 ? std::min<size_t>(run, 47) : run;
    size_t left = run - n;
    if (left == 1 || left == 2) n -= 3 - left;  // never leave a run too short to encode
    if (n >= 32) {
      *p++ = control(n - 32, 2);
    } else if (n >= 16) {
      *p++ = control(n - 16, 1);
    } else {
      *p++ = control(0, n);
    }
    run -= n;
  }
  return p;
}

// `count` raw bytes from `raw` followed by `run` more copies of the last of them (0 or ≥ 3).
inline std::uint8_t* write_segment(std::uint8_t* p, const std::uint8_t* raw, size_t count,
                                   size_t run) {
  while (count > 15) {
    *p++ = control(15, 0);
    std::memcpy(p, raw, 15);
    p += 15;
    raw += 15;
    count -= 15;
  }
  if (run == 0) {
    if (count > 0) {
      *p++ = control(count, 0);
      std::memcpy(p, raw, count);
      p += count;
    }
    return p;
  }
  size_t first = std::min<size_t>(run, 15);
  size_t rest = run - first;
  if (rest == 1 || rest == 2) {
    first -= 3 - rest;
    rest = 3;
  }
  *p++ = control(count, first);
  std::memcpy(p, raw, count);
  p += count;
  return rest ? write_pure_run(p, rest) : p;
}

// Index of the first set bit at or after `from`, or `n` when none.
inline size_t next_set(const std::uint64_t* bits, size_t from, size_t n) {
  size_t w = from / 64;
  size_t words = (n + 63) / 64;
  if (w >= words) return n;
  std::uint64_t v = bits[w] & (~std::uint64_t(0) << (from % 64));
  while (v == 0) {
    if (++w >= words) return n;
    v = bits[w];
  }
  return std::min(n, w * 64 + size_t(std::countr_zero(v)));
}

// Index of the first clear bit at or after `from` (bit n − 1 is always clear).
inline size_t next_clear(const std::uint64_t* bits, size_t from, size_t n) {
  size_t w = from / 64;
  size_t words = (n + 63) / 64;
  std::uint64_t v = ~bits[w] & (~std::uint64_t(0) << (from % 64));
  while (v == 0) {
    if (++w >= words) return n - 1;
    v = ~bits[w];
  }
  return std::min(n - 1, w * 64 + size_t(std::countr_zero(v)));
}

// One scanline of one plane, run-length encoded: a value becomes a run only when it repeats at
// least three more times after its first occurrence; segments never cross the scanline's end.
std::uint8_t* encode_scanline(const std::uint8_t* row, size_t n, std::uint64_t* equal,
                              std::uint64_t* starts, Path path, std::uint8_t* p) {
  detail::equal_bits(path, row, n, equal);
  // A run of four equal values starts at i when bits i, i + 1 and i + 2 are all set.
  size_t words = (n + 63) / 64;
  for (size_t w = 0; w < words; ++w) {
    std::uint64_t e = equal[w];
    std::uint64_t next = w + 1 < words ? equal[w + 1] : 0;
    std::uint64_t s1 = (e >> 1) | (next << 63);
    std::uint64_t s2 = (e >> 2) | (next << 62);
    starts[w] = e & s1 & s2;
  }
  size_t raw_start = 0;
  size_t pos = 0;
  // A segment without raw bytes repeats the value zero at the start of a scanline
  // (MS-RDPEGDI 3.1.9.2), so a scanline that opens with three or more zeros needs no raw byte.
  if (row[0] == 0) {
    size_t zeros = next_clear(equal, 0, n) + 1;
    if (zeros >= 3) {
      p = write_pure_run(p, zeros);
      pos = raw_start = zeros;
    }
  }
  while (pos < n) {
    size_t s = next_set(starts, pos, n);
    if (s >= n) break;
    size_t e = next_clear(equal, s, n);  // the run covers s … e
    p = write_segment(p, row + raw_start, s - raw_start + 1, e - s);
    pos = e + 1;
    raw_start = pos;
  }
  return write_segment(p, row + raw_start, n - raw_start, 0);
}

}  // namespace

size_t stream_bound(std::uint16_t stream_width, std::uint16_t rows) {
  // Per scanline: every 15 raw bytes cost 16; runs never cost more than the bytes they cover,
  // plus at most two control bytes at a segment boundary.
  size_t line = size_t(stream_width) + (size_t(stream_width) + 14) / 15 + 4;
  return 1 + 3 * line * rows;
}

size_t PlanarEncoder::write_stream(const Image& img, std::uint16_t stream_width,
                                   std::uint8_t* dst) {
  const size_t pitch = plane_pitch(stream_width);
  const size_t rows = img.height;
  const size_t plane_size = pitch * rows;
  if (planes_.size() < plane_size * 3) planes_.resize(plane_size * 3);
  const size_t words = (size_t(stream_width) + 63) / 64;
  if (equal_.size() < words) {
    equal_.resize(words);
    starts_.resize(words);
  }
  std::uint8_t* pr = planes_.data();
  std::uint8_t* pg = pr + plane_size;
  std::uint8_t* pb = pg + plane_size;
  // Scanlines bottom-up: scanline k is image row rows − 1 − k; each later scanline is the
  // difference from the one before it, i.e. from the image row below.
  for (size_t k = 0; k < rows; ++k) {
    const std::uint8_t* cur = img.pixels + (rows - 1 - k) * img.stride;
    const std::uint8_t* prev = k == 0 ? nullptr : img.pixels + (rows - k) * img.stride;
    std::uint8_t* r = pr + k * pitch;
    std::uint8_t* g = pg + k * pitch;
    std::uint8_t* b = pb + k * pitch;
    detail::delta_row(path_, cur, prev, img.width, img.order, r, g, b);
    // Padding columns copy the last pixel, so their deltas copy its delta.
    for (size_t c = img.width; c < stream_width; ++c) {
      r[c] = r[img.width - 1];
      g[c] = g[img.width - 1];
      b[c] = b[img.width - 1];
    }
  }
  std::uint8_t* p = dst;
  *p++ = kFormatHeader;
  for (std::uint8_t* plane : {pr, pg, pb}) {
    for (size_t k = 0; k < rows; ++k) {
      p = encode_scanline(plane + k * pitch, stream_width, equal_.data(), starts_.data(), path_, p);
    }
  }
  return size_t(p - dst);
}

base::Result<size_t> PlanarEncoder::encode_stream(const Image& img, std::uint16_t stream_width,
                                                  base::Bytes& out) {
  if (img.width == 0 || img.height == 0) return base::Error("bitmap: empty rectangle");
  if (!img.pixels) return base::Error("bitmap: no pixels");
  if (img.stride < size_t(img.width) * 4) return base::Error("bitmap: stride shorter than a row");
  if (stream_width < img.width || stream_width > kMaxWidth)
    return base::Error("bitmap: stream width out of range");
  if (size_t(stream_width) * 4 * img.height > kMaxStripBytes)
    return base::Error("bitmap height: larger than one strip");
  out.resize(stream_bound(stream_width, img.height));
  size_t n = write_stream(img, stream_width, out.data());
  out.resize(n);
  return n;
}

namespace {

inline void put16(base::Bytes& out, size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

base::Status PlanarEncoder::encode_bitmap_update(const Image& img, std::uint16_t x, std::uint16_t y,
                                                 base::Bytes& out) {
  out.clear();
  if (img.width == 0 || img.height == 0) return base::Error("bitmap: empty rectangle");
  if (!img.pixels) return base::Error("bitmap: no pixels");
  if (img.stride < size_t(img.width) * 4) return base::Error("bitmap: stride shorter than a row");
  if (img.width > kMaxWidth) return base::Error("bitmap: width too large for a bitmap update");
  if (std::uint32_t(x) + img.width > 0x10000 || std::uint32_t(y) + img.height > 0x10000)
    return base::Error("bitmap: rectangle beyond 16-bit coordinates");
  const std::uint16_t width = padded_width(img.width);
  const std::uint16_t per_strip = rows_per_strip(width);
  const size_t strips = (size_t(img.height) + per_strip - 1) / per_strip;
  if (strip_.size() < stream_bound(width, per_strip)) strip_.resize(stream_bound(width, per_strip));

  out.resize(4);
  put16(out, 0, 0x0001);  // UPDATETYPE_BITMAP
  put16(out, 2, static_cast<std::uint32_t>(strips));
  for (size_t i = 0; i < strips; ++i) {
    const size_t top = i * per_strip;
    const auto rows = static_cast<std::uint16_t>(std::min<size_t>(per_strip, img.height - top));
    Image strip = img;
    strip.pixels = img.pixels + top * img.stride;
    strip.height = rows;
    size_t len = write_stream(strip, width, strip_.data());
    if (len > 0xFFFF) return base::Error("main body size: too many elements");
    size_t at = out.size();
    out.resize(at + 26);
    const std::uint32_t dest_top = y + static_cast<std::uint32_t>(top);
    put16(out, at + 0, x);                                     // destLeft
    put16(out, at + 2, dest_top);                              // destTop
    put16(out, at + 4, x + img.width - 1u);                    // destRight
    put16(out, at + 6, dest_top + rows - 1u);                  // destBottom
    put16(out, at + 8, width);                                 // width
    put16(out, at + 10, rows);                                 // height
    put16(out, at + 12, 32);                                   // bitsPerPixel
    put16(out, at + 14, 0x0001);                               // flags: BITMAP_COMPRESSION
    put16(out, at + 16, static_cast<std::uint32_t>(8 + len));  // bitmapLength
    put16(out, at + 18, 0);                                    // cbCompFirstRowSize
    put16(out, at + 20, static_cast<std::uint32_t>(len));      // cbCompMainBodySize
    put16(out, at + 22, width);                                // cbScanWidth
    put16(out, at + 24, std::uint32_t(width) * 4 * rows);      // cbUncompressedSize
    out.insert(out.end(), strip_.begin(), strip_.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return {};
}

}  // namespace codecs::planar
