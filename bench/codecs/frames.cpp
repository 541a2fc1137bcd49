#include "bench/codecs/frames.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace bench_frames
