// Composites the "frame" events of a kx-rdp session into one RGBA picture, decoding their PNG
// (libspng) or WebP (libwebp) images independently of the client's encoder; and PSNR.
#pragma once

#include <spng.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base/base64.hpp"

namespace kx_rdp_test {

struct Rgba {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // R, G, B, A
};

// Decodes a PNG or WebP file to RGBA.
inline std::optional<Rgba> decode_image(const std::vector<std::uint8_t>& file, bool webp) {
  Rgba out;
  if (webp) {
    int w = 0, h = 0;
    std::uint8_t* p = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (!p) return std::nullopt;
    out.width = w;
    out.height = h;
    out.px.assign(p, p + static_cast<size_t>(w) * h * 4);
    WebPFree(p);
    return out;
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size)) {
    spng_ctx_free(ctx);
    return std::nullopt;
  }
  out.width = static_cast<int>(ihdr.width);
  out.height = static_cast<int>(ihdr.height);
  out.px.resize(size);
  const int rc = spng_decode_image(ctx, out.px.data(), size, SPNG_FMT_RGBA8, 0);
  spng_ctx_free(ctx);
  if (rc) return std::nullopt;
  return out;
}

// Applies one event line to `screen` when it is a "frame"; false for a frame that does not
// decode or does not fit.
inline bool apply_frame(const std::string& line, Rgba& screen) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || j.value("event", "") != "frame") return true;
  auto file = base::base64_decode(j.at("png").get<std::string>());
  if (!file) return false;
  auto img = decode_image(*file, j.at("fmt") == "webp");
  if (!img) return false;
  const int x = j.at("x"), y = j.at("y"), w = j.at("w"), h = j.at("h");
  if (img->width != w || img->height != h || x + w > screen.width || y + h > screen.height)
    return false;
  for (int r = 0; r < h; ++r)
    std::copy_n(img->px.data() + static_cast<size_t>(r) * w * 4, static_cast<size_t>(w) * 4,
                screen.px.data() + ((static_cast<size_t>(y) + r) * screen.width + x) * 4);
  return true;
}

// PSNR over R, G and B (infinity when equal).
inline double psnr(const Rgba& a, const Rgba& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.px.size() && i < b.px.size(); i += 4)
    for (int k = 0; k < 3; ++k) {
      const double d = double(a.px[i + k]) - double(b.px[i + k]);
      se += d * d;
      ++n;
    }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

}  // namespace kx_rdp_test
