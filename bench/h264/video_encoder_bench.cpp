// The video encoder stand-in at 1080p: time from `submit` to the frame's callback (BGRA →
// NV12 conversion included, as the H.264 pipeline runs it), for x264 and x265 with 1, 2, 4 and
// 8 threads, on changing content (the moving pattern scrolls every frame), side by side with
// bare libx264 (ultrafast + zerolatency, same thread count, NV12 in, no queue) as the
// reference. Counters p50_ms, p99_ms, bytes per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include <x264.h>

#include "common/codecs/nv12.hpp"
#include "server/platform/video_encoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

// A desktop-like frame: gradient, text-like stripes, and a band of noise that moves with t.
const std::vector<std::uint8_t>& frame(int t) {
  static std::vector<std::vector<std::uint8_t>> frames;
  if (frames.empty()) {
    std::mt19937 rng(3);
    for (int f = 0; f < 8; ++f) {
      std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          auto* p = &px[(std::size_t(y) * W + x) * 4];
          const bool text = (y / 14) % 3 == 0 && ((x + y) / 3 + f) % 7 < 3;
          const bool band = y >= (f * 97) % (H - 200) && y < (f * 97) % (H - 200) + 200;
          p[0] = text ? 20 : static_cast<std::uint8_t>(x * 255 / W);
          p[1] = text ? 20 : static_cast<std::uint8_t>(y * 255 / H);
          p[2] = band ? static_cast<std::uint8_t>(rng()) : text ? 20 : 200;
          p[3] = 255;
        }
      frames.push_back(std::move(px));
    }
  }
  return frames[static_cast<std::size_t>(t) % frames.size()];
}

void report(benchmark::State& state, std::vector<double>& ms, double bytes, int frames) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))]; };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["bytes_per_frame"] = bytes / std::max(frames, 1);
}

void ours(benchmark::State& state, quorix::platform::VideoCodec codec) {
  quorix::platform::VideoEncoderConfig cfg;
  cfg.codec = codec;
  cfg.width = W;
  cfg.height = H;
  cfg.fps = 60;
  cfg.bitrate_bps = 10'000'000;
  cfg.keyframe_interval = 120;
  cfg.threads = static_cast<std::uint32_t>(state.range(0));
  std::mutex m;
  std::condition_variable cv;
  std::size_t got = 0, bytes = 0;
  auto enc = quorix::platform::create_video_encoder(cfg, [&](quorix::platform::EncodedVideoFrame&& f) {
    std::lock_guard l(m);
    bytes += f.data.size();
    ++got;
    cv.notify_all();
  });
  if (!enc) {
    state.SkipWithError(enc.error().to_string().c_str());
    return;
  }
  std::vector<std::uint8_t> y(std::size_t{W} * H), uv(std::size_t{W} * H / 2);
  std::vector<double> ms;
  int t = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto& px = frame(t);
    codecs::bgra_to_nv12(px.data(), W * 4, W, H, y.data(), W, uv.data(), W);
    quorix::platform::VideoPicture pic;
    pic.plane[0] = y.data();
    pic.plane[1] = uv.data();
    pic.stride[0] = pic.stride[1] = W;
    (void)(*enc)->submit(pic, t, false);
    std::unique_lock l(m);
    cv.wait(l, [&] { return got == static_cast<std::size_t>(t) + 1; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++t;
  }
  report(state, ms, static_cast<double>(bytes), t);
}

void bare_x264(benchmark::State& state) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = W;
  p.i_height = H;
  p.i_csp = X264_CSP_NV12;
  p.i_threads = static_cast<int>(state.range(0));
  p.i_fps_num = 60;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = 10'000;
  p.rc.i_vbv_max_bitrate = 10'000;
  p.rc.i_vbv_buffer_size = 2'500;
  x264_param_apply_profile(&p, "baseline");
  x264_t* h = x264_encoder_open(&p);
  x264_picture_t pic, out;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  std::vector<std::uint8_t> y(std::size_t{W} * H), uv(std::size_t{W} * H / 2);
  std::vector<double> ms;
  double bytes = 0;
  int t = 0;
  for (auto _ : state) {
    const auto& px = frame(t);
    state.PauseTiming();
    codecs::bgra_to_nv12(px.data(), W * 4, W, H, y.data(), W, uv.data(), W);  // outside the timing
    state.ResumeTiming();
    const auto t0 = Clock::now();
    pic.img.plane[0] = y.data();
    pic.img.i_stride[0] = W;
    pic.img.plane[1] = uv.data();
    pic.img.i_stride[1] = W;
    pic.i_pts = t;
    x264_nal_t* nals;
    int n;
    bytes += x264_encoder_encode(h, &nals, &n, &pic, &out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++t;
  }
  x264_encoder_close(h);
  report(state, ms, bytes, t);
}

}  // namespace

BENCHMARK_CAPTURE(ours, x264, quorix::platform::VideoCodec::H264)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(bare_x264)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(ours, x265, quorix::platform::VideoCodec::Hevc)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
