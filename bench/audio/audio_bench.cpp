// Sound-path benchmarks. Each iteration is one 1024-frame chunk of 48 kHz stereo (21.33 ms of
// audio); the real-time factor is the chunk's duration over the time it takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "server/src/aac/aac_encoder.hpp"
#include "server/src/audin/shm_sink.hpp"
#include "server/src/audio/resampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr double kChunkSeconds = 1024.0 / 48000.0;

std::vector<float> tone(size_t n, double f, double rate, size_t start = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * (start + i) / rate));
  return v;
}

void report_rtf(benchmark::State& state, double seconds_per_iter) {
  state.counters["realtime_x"] = benchmark::Counter(seconds_per_iter * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// Ours: the FFT resampler and the conversion to interleaved 16-bit, per chunk.
void BM_FftResampler_Chunk(benchmark::State& state) {
  auto r = std::move(quorix::audio::FftResampler::create({}).value());
  auto l = tone(1024, 1000, 48000), rr = tone(1024, 1500, 48000);
  std::vector<std::uint8_t> pcm;
  pcm.reserve(4116);
  for (auto _ : state) {
    auto n = r.process(l, rr);
    if (*n) quorix::audio::to_pcm16_interleaved(r.out_left(), r.out_right(), pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
  report_rtf(state, kChunkSeconds);
}
BENCHMARK(BM_FftResampler_Chunk);

// Reference: libswresample, planar float in, interleaved s16 out, same rates, per chunk.
void BM_Swresample_Chunk(benchmark::State& state) {
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 44100, &stereo, AV_SAMPLE_FMT_FLTP, 48000, 0, nullptr);
  if (state.range(0)) av_opt_set_int(swr, "filter_size", 64, 0);  // a longer, higher-quality filter
  swr_init(swr);
  auto l = tone(1024, 1000, 48000), rr = tone(1024, 1500, 48000);
  std::vector<std::uint8_t> out(2048 * 4);
  for (auto _ : state) {
    const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(l.data()),
                                 reinterpret_cast<const std::uint8_t*>(rr.data())};
    std::uint8_t* o[1] = {out.data()};
    benchmark::DoNotOptimize(swr_convert(swr, o, 2048, in, 1024));
  }
  swr_free(&swr);
  report_rtf(state, kChunkSeconds);
}
BENCHMARK(BM_Swresample_Chunk)->Arg(0)->Arg(1)->ArgName("filter64");

// The AAC encoder per packet (1024 frames at 44.1 kHz, 23.2 ms).
void BM_AacEncode_Packet(benchmark::State& state) {
  auto enc = std::move(quorix::aac::AacEncoder::create(128000).value());
  std::vector<std::uint8_t> pcm(1024 * 4);
  auto l = tone(1024, 1000, 44100);
  for (size_t i = 0; i < 1024; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(l[i] * 32767));
    pcm[4 * i] = pcm[4 * i + 2] = static_cast<std::uint8_t>(v);
    pcm[4 * i + 1] = pcm[4 * i + 3] = static_cast<std::uint8_t>(v >> 8);
  }
  size_t packets = 0;
  for (auto _ : state) {
    auto p = enc.encode(pcm);
    packets += p->size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["packets"] = static_cast<double>(packets);
  report_rtf(state, 1024.0 / 44100.0);
}
BENCHMARK(BM_AacEncode_Packet);

// The microphone ring per 10 ms stereo packet (441 frames).
void BM_MicRing_OnData(benchmark::State& state) {
  quorix::audin::shm_sink::ShmRingSink sink("/quorix_mic_ring_bench");
  tessel::AudioFormat f;
  f.format_tag = 1;
  f.channels = 2;
  f.samples_per_sec = 44100;
  f.bits_per_sample = 16;
  sink.on_format(f);
  std::vector<std::uint8_t> pkt(1764, 3);
  for (auto _ : state) sink.on_data(pkt);
  report_rtf(state, 0.01);
}
BENCHMARK(BM_MicRing_OnData);

}  // namespace

BENCHMARK_MAIN();
