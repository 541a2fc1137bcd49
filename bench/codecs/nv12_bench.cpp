// BGRA → NV12 (BT.709 full range, ours) side by side with libyuv's ARGBToNV12 (BT.601 studio
// range; the speed to match) and libfreerdp2's RGBToYUV420_8u_P3AC4R (BGRX → I420, its best
// primitives) on every PNG of KX_BENCH_FRAMES, a 1080p noise frame and, unless the folder has a
// frame at least that large, a generated 2560 × 1440 photo-like frame.
//
// Nv12/<converter>/<frame>: one converter alone; counters p50_ms and p99_ms are percentiles of
// single conversions. Nv12/side_by_side/<frame>: each iteration runs all three converters
// once, in rotating order, so load from other processes falls on all of them alike; each
// conversion finds the frame in the cache but not its own output (the other converters' runs
// evicted it). Nv12/side_by_side_warm/<frame>: the same, each timed conversion preceded by an
// untimed one of the same converter, so frame and output are as warm as running it alone.
// Counters ours_ms, libyuv_ms, freerdp_ms (medians of single conversions) and ours_per_libyuv
// (their ratio: at most 1 is the target). With --benchmark_repetitions the aggregates give
// the median of each over the repetitions.
#include <benchmark/benchmark.h>
#include <freerdp/codec/color.h>
#include <freerdp/primitives.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/codecs/frames.hpp"
#include "common/codecs/nv12.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  std::string name;
  std::uint32_t w, h;
  const std::vector<std::uint8_t>* bgra;
};

std::vector<Input>& inputs() {
  static std::vector<Input> in;
  return in;
}

struct Nv12Out {
  explicit Nv12Out(const Input& in)
      : y(std::size_t{in.w} * in.h), uv(std::size_t{(in.w + 1) / 2 * 2} * ((in.h + 1) / 2)) {}
  std::vector<std::uint8_t> y, uv;
};

struct I420Out {
  explicit I420Out(const Input& in)
      : cw((in.w + 1) / 2),
        y(std::size_t{in.w} * in.h),
        u(std::size_t{cw} * ((in.h + 1) / 2)),
        v(u.size()) {}
  UINT32 cw;
  std::vector<BYTE> y, u, v;
};

void run_ours(const Input& in, Nv12Out& o) {
  codecs::bgra_to_nv12(in.bgra->data(), in.w * 4, in.w, in.h, o.y.data(), in.w, o.uv.data(),
                       (in.w + 1) / 2 * 2);
}

void run_libyuv(const Input& in, Nv12Out& o) {
  libyuv::ARGBToNV12(in.bgra->data(), static_cast<int>(in.w * 4), o.y.data(),
                     static_cast<int>(in.w), o.uv.data(), static_cast<int>((in.w + 1) / 2 * 2),
                     static_cast<int>(in.w), static_cast<int>(in.h));
}

void run_freerdp(const Input& in, I420Out& o) {
  static primitives_t* prims = primitives_get();
  BYTE* dst[3] = {o.y.data(), o.u.data(), o.v.data()};
  UINT32 steps[3] = {in.w, o.cw, o.cw};
  const prim_size_t roi = {in.w, in.h};
  prims->RGBToYUV420_8u_P3AC4R(in.bgra->data(), PIXEL_FORMAT_BGRX32, in.w * 4, dst, steps, &roi);
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
void timed(benchmark::State& state, F&& convert) {
  std::vector<double> ms;
  ms.reserve(4096);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    convert();
    benchmark::ClobberMemory();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

void ours(benchmark::State& state, const Input& in) {
  Nv12Out o(in);
  timed(state, [&] { run_ours(in, o); });
}

void freerdp(benchmark::State& state, const Input& in) {
  I420Out o(in);
  timed(state, [&] { run_freerdp(in, o); });
}

void libyuv_nv12(benchmark::State& state, const Input& in) {
  Nv12Out o(in);
  timed(state, [&] { run_libyuv(in, o); });
}

void side_by_side(benchmark::State& state, const Input& in, bool warm) {
  Nv12Out a(in), b(in);
  I420Out c(in);
  std::vector<double> t[3];
  for (auto& v : t) v.reserve(4096);
  unsigned turn = 0;
  for (auto _ : state) {
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned which = (turn + k) % 3;
      auto run = [&] {
        if (which == 0) run_ours(in, a);
        if (which == 1) run_libyuv(in, b);
        if (which == 2) run_freerdp(in, c);
      };
      if (warm) run();
      const auto t0 = Clock::now();
      run();
      benchmark::ClobberMemory();
      t[which].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ++turn;
  }
  const double ours_ms = median(t[0]), libyuv_ms = median(t[1]);
  state.counters["ours_ms"] = ours_ms;
  state.counters["libyuv_ms"] = libyuv_ms;
  state.counters["freerdp_ms"] = median(t[2]);
  state.counters["ours_per_libyuv"] = libyuv_ms > 0 ? ours_ms / libyuv_ms : 0;
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<std::uint8_t> noise(1920u * 1080u * 4u);
  std::mt19937 rng(1);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  bool large = false;
  for (const auto& f : bench_frames::load()) {
    inputs().push_back({f.name, f.width, f.height, &f.bgra});
    large = large || (f.width >= 2560 && f.height >= 1440);
  }
  inputs().push_back({"noise-1920x1080", 1920, 1080, &noise});
  static bench_frames::Frame photo;
  if (!large) {
    photo = bench_frames::photo_like(2560, 1440);
    inputs().push_back({photo.name, photo.width, photo.height, &photo.bgra});
  }
  for (const auto& in : inputs()) {
    benchmark::RegisterBenchmark(("Nv12/ours/" + in.name).c_str(), ours, in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/freerdp_RGBToYUV420/" + in.name).c_str(), freerdp, in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/libyuv_ARGBToNV12_bt601/" + in.name).c_str(), libyuv_nv12,
                                 in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/side_by_side/" + in.name).c_str(), side_by_side, in, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/side_by_side_warm/" + in.name).c_str(), side_by_side, in,
                                 true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
