#include "bench/codecs/frames.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace bench_frames {
namespace {

bool decode(const std::filesystem::path& path, Frame& f) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return false;
  bool ok = false;
  size_t size = 0;
  spng_ihdr ihdr{};
  if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    f.bgra.resize(size);
    if (spng_decode_image(ctx, f.bgra.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
      f.width = ihdr.width;
      f.height = ihdr.height;
      for (size_t i = 0; i + 3 < size; i += 4) std::swap(f.bgra[i], f.bgra[i + 2]);
      ok = true;
    }
  }
  spng_ctx_free(ctx);
  return ok;
}

}  // namespace

const std::vector<Frame>& load() {
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> out;
    const char* dir = std::getenv("KX_BENCH_FRAMES");
    std::filesystem::path root = dir && *dir ? dir : "../shared/bench-frames/";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
      if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
      Frame f;
      f.name = p.filename().string();
      if (decode(p, f))
        out.push_back(std::move(f));
      else
        std::fprintf(stderr, "skipping %s: not a decodable PNG\n", p.c_str());
    }
    if (out.empty()) std::fprintf(stderr, "no PNG frames in %s\n", root.c_str());
    return out;
  }();
  return frames;
}

Frame photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Frame f;
  f.name = "photo-" + std::to_string(width) + "x" + std::to_string(height);
  f.width = width;
  f.height = height;
  f.bgra.resize(std::size_t{width} * height * 4);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  // A few soft blobs of colour: centre, radius and colour, all random.
  struct Blob {
    float x, y, r, c[3];
  };
  std::vector<Blob> blobs(12);
  for (auto& b : blobs)
    b = {unit(rng) * width,
         unit(rng) * height,
         (0.05f + 0.25f * unit(rng)) * width,
         {unit(rng) * 160 - 80, unit(rng) * 160 - 80, unit(rng) * 160 - 80}};
  std::normal_distribution<float> grain(0.f, 6.f);
  const float kPi = 3.14159265f;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float v = static_cast<float>(y) / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / width;
      // Base gradient: warm at the bottom left, cool at the top right.
      float c[3] = {60 + 140 * u * (1 - v), 90 + 90 * v, 200 - 120 * v + 30 * u};  // B, G, R
      for (const auto& b : blobs) {
        const float dx = x - b.x, dy = y - b.y;
        const float w = std::exp(-(dx * dx + dy * dy) / (b.r * b.r));
        for (int k = 0; k < 3; ++k) c[k] += w * b.c[k];
      }
      // Texture (foliage, fabric): a few wavelengths of tens of pixels, modulated.
      const float tex = 14 * std::sin(2 * kPi * (x / 37.f + 0.3f * std::sin(y / 53.f))) *
                        std::cos(2 * kPi * (y / 23.f + 0.2f * std::sin(x / 71.f)));
      std::uint8_t* p = &f.bgra[(std::size_t{y} * width + x) * 4];
      const float g = grain(rng);
      for (int k = 0; k < 3; ++k) {
        const float val = c[k] + tex + g + grain(rng) * 0.5f;
        p[k] = static_cast<std::uint8_t>(std::clamp(val, 0.f, 255.f) + 0.5f);
      }
      p[3] = 0xFF;
    }
  }
  return f;
}

}  // namespace bench_frames
