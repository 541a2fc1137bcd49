// The 64 × 64 tile differ on each benchmark frame against a copy with 3 % of its tiles changed
// (spread over the frame, each change in a tile's last row); one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/codecs/frames.hpp"
#include "common/codecs/tile_diff.hpp"

namespace {

using bench_frames::Frame;

void run(benchmark::State& state, const Frame* f) {
  std::vector<std::uint8_t> changed = f->bgra;
  const std::uint32_t cols = (f->width + 63) / 64, rows = (f->height + 63) / 64;
  const std::uint32_t tiles = cols * rows, want = tiles * 3 / 100;
  // Every (tiles / want)-th tile gets one changed pixel in its last row: the worst case for an
  // early exit.
  for (std::uint32_t i = 0; i < want; ++i) {
    std::uint32_t t = i * (tiles / want);
    std::uint32_t tx = t % cols, ty = t / cols;
    std::uint32_t y = std::min(f->height - 1, ty * 64 + 63), x = tx * 64;
    changed[(size_t(y) * f->width + x) * 4] ^= 0xFF;
  }
  codecs::TileGrid g;
  const size_t stride = size_t(f->width) * 4;
  for (auto _ : state) {
    codecs::diff_tiles(f->bgra.data(), stride, changed.data(), stride, f->width, f->height, g);
    benchmark::DoNotOptimize(g.dirty.data());
  }
  size_t dirty = 0;
  for (auto v : g.dirty) dirty += v;
  state.counters["tiles"] = double(tiles);
  state.counters["dirty"] = double(dirty);
}

const bool registered = [] {
  for (const Frame& f : bench_frames::load())
    benchmark::RegisterBenchmark(("tile_diff/" + f.name).c_str(), run, &f)
        ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
