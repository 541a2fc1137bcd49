// Milliseconds per decoded camera frame (H.264 made with libx264, a moving gradient), from the
// sample to the picture in the virtual camera's queue:
// the delay a sample adds on the session thread, before the next input PDU is handled.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "server/src/camera/camera_backend.hpp"
#include "tests/support/camera_samples.hpp"

namespace {

// One key frame, then P frames, as a webcam sends.
kxtest::CameraSamples encode(int w, int h, int frames) {
  return kxtest::h264_samples(
      w, h, frames, {.preset = "veryfast", .profile = "main", .threads = 0, .keyint_max = frames},
      kxtest::moving_gradient);
}

void BM_CameraDecode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto samples = encode(w, h, 60);
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 4);
  quorix::camera::MacCameraBackend b;
  b.on_media_type(quorix::camera::kFormatH264, static_cast<std::uint32_t>(w),
                  static_cast<std::uint32_t>(h));
  size_t i = 0;
  for (auto _ : state) {
    if (i == samples.size()) {
      state.PauseTiming();
      b.on_media_type(quorix::camera::kFormatH264, static_cast<std::uint32_t>(w),
                      static_cast<std::uint32_t>(h));
      i = 0;
      state.ResumeTiming();
    }
    b.on_sample(samples[i++]);
    while (queue->try_pop()) {
    }
  }
  state.counters["decoded"] = static_cast<double>(b.stats().decoded);
}
BENCHMARK(BM_CameraDecode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
