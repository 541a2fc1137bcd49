// BGRA → NV12 (BT.709 full range, ours) side by side with libfreerdp2's
// RGBToYUV420_8u_P3AC4R (BGRX → I420, its best primitives) and, for information, libyuv's
// ARGBToNV12 (BT.601 studio range) on every PNG of KX_BENCH_FRAMES and a 1080p noise frame.
// Counters p50_ms and p99_ms are percentiles of single conversions.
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
  std::vector<std::uint8_t> y(std::size_t{in.w} * in.h),
      uv(std::size_t{(in.w + 1) / 2 * 2} * ((in.h + 1) / 2));
  timed(state, [&] {
    codecs::bgra_to_nv12(in.bgra->data(), in.w * 4, in.w, in.h, y.data(), in.w, uv.data(),
                         (in.w + 1) / 2 * 2);
  });
}

void freerdp(benchmark::State& state, const Input& in) {
  primitives_t* prims = primitives_get();
  const UINT32 cw = (in.w + 1) / 2, ch = (in.h + 1) / 2;
  std::vector<BYTE> y(std::size_t{in.w} * in.h), u(std::size_t{cw} * ch), v(std::size_t{cw} * ch);
  BYTE* dst[3] = {y.data(), u.data(), v.data()};
  UINT32 steps[3] = {in.w, cw, cw};
  const prim_size_t roi = {in.w, in.h};
  timed(state, [&] {
    prims->RGBToYUV420_8u_P3AC4R(in.bgra->data(), PIXEL_FORMAT_BGRX32, in.w * 4, dst, steps, &roi);
  });
}

void libyuv_nv12(benchmark::State& state, const Input& in) {
  std::vector<std::uint8_t> y(std::size_t{in.w} * in.h),
      uv(std::size_t{(in.w + 1) / 2 * 2} * ((in.h + 1) / 2));
  const int uvs = static_cast<int>((in.w + 1) / 2 * 2);
  timed(state, [&] {
    libyuv::ARGBToNV12(in.bgra->data(), static_cast<int>(in.w * 4), y.data(),
                       static_cast<int>(in.w), uv.data(), uvs, static_cast<int>(in.w),
                       static_cast<int>(in.h));
  });
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<std::uint8_t> noise(1920u * 1080u * 4u);
  std::mt19937 rng(1);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (const auto& f : bench_frames::load())
    inputs().push_back({f.name, f.width, f.height, &f.bgra});
  inputs().push_back({"noise-1920x1080", 1920, 1080, &noise});
  for (const auto& in : inputs()) {
    benchmark::RegisterBenchmark(("Nv12/ours/" + in.name).c_str(), ours, in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/freerdp_RGBToYUV420/" + in.name).c_str(), freerdp, in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Nv12/libyuv_ARGBToNV12_bt601/" + in.name).c_str(), libyuv_nv12,
                                 in)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
