// Plain bitmap codec: our planar encoder against libfreerdp2's freerdp_bitmap_compress_planar
// (RLE, no alpha plane), both cutting each frame into the same strips (the rows per strip that
// keep a strip within 65,535 raw bytes), on one core. Reports bytes per frame as a counter.
#include <benchmark/benchmark.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>

#include <vector>

#include "bench/codecs/frames.hpp"
#include "common/codecs/planar.hpp"

namespace {

using bench_frames::Frame;
namespace planar = codecs::planar;

void ours(benchmark::State& state, const Frame* f, planar::Path path) {
  planar::PlanarEncoder enc(path);
  base::Bytes out;
  planar::Image img{f->bgra.data(), size_t(f->width) * 4, static_cast<std::uint16_t>(f->width),
                    static_cast<std::uint16_t>(f->height), planar::kBgra};
  for (auto _ : state) {
    if (!enc.encode_bitmap_update(img, 0, 0, out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Stream bytes alone (what the reference returns), and the whole update with its headers.
  const size_t strips = (f->height + planar::rows_per_strip(planar::padded_width(img.width)) - 1) /
                        planar::rows_per_strip(planar::padded_width(img.width));
  state.counters["bytes"] = double(out.size() - 4 - 26 * strips);
  state.counters["update_bytes"] = double(out.size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f->bgra.size()));
}

void theirs(benchmark::State& state, const Frame* f) {
  const auto width = static_cast<std::uint16_t>(f->width);
  const std::uint16_t per = planar::rows_per_strip(planar::padded_width(width));
  BITMAP_PLANAR_CONTEXT* ctx = freerdp_bitmap_planar_context_new(
      PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA, f->width, per);
  std::vector<BYTE> dst(size_t(f->width) * per * 4 * 2 + 1024);
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (std::uint32_t top = 0; top < f->height; top += per) {
      std::uint32_t rows = std::min<std::uint32_t>(per, f->height - top);
      UINT32 size = static_cast<UINT32>(dst.size());
      BYTE* r = freerdp_bitmap_compress_planar(ctx, f->bgra.data() + size_t(top) * f->width * 4,
                                               PIXEL_FORMAT_BGRX32, f->width, rows, f->width * 4,
                                               dst.data(), &size);
      if (!r) state.SkipWithError("freerdp_bitmap_compress_planar failed");
      total += size;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  freerdp_bitmap_planar_context_free(ctx);
  state.counters["bytes"] = double(total);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(f->bgra.size()));
}

const bool registered = [] {
  for (const Frame& f : bench_frames::load()) {
    benchmark::RegisterBenchmark(("planar/ours_simd/" + f.name).c_str(), ours, &f,
                                 planar::Path::Simd)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("planar/ours_scalar/" + f.name).c_str(), ours, &f,
                                 planar::Path::Scalar)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("planar/libfreerdp2/" + f.name).c_str(), theirs, &f)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
