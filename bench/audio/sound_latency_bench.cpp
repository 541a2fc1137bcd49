// Capture -> wave on the socket: the engine with the sound factory on the sim capture (paced in
// real time) serves a scripted sound client over loopback TLS. Each Wave2 carries the capture
// loop's send time (ms since the loop started, which is when the client's training confirm
// arrived); its arrival at the client minus that time is the latency of the wave channel, the
// engine's pacing and the socket. Reported: mean, p50, p99, max and the jitter (standard
// deviation), over 5 s of sound per run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cmath>

#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "server/platform/audio_capture.hpp"
#include "server/src/audio/sound.hpp"
#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"
#include "tests/support/scripted_client.hpp"

namespace {

namespace snd = rdp::rdpsnd;
using Clock = std::chrono::steady_clock;

struct Samples {
  std::optional<Clock::time_point> confirmed_at;
  std::vector<double> latency_ms;
};

class SoundClient final : public rdp::core::SvcProcessor {
 public:
  explicit SoundClient(Samples& s) : s_(s) {}
  std::string_view channel_name() const override { return "rdpsnd"; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    std::vector<rdp::SvcMessage> out;
    auto pdu = KX_TRY(snd::decode_header(payload));
    if (pdu.msg_type == snd::SNDC_FORMATS) {
      snd::AudioFormatsPdu c;
      c.flags = snd::TSSNDCAPS_ALIVE | snd::TSSNDCAPS_VOLUME;
      c.version = 8;
      c.formats = {snd::AudioFormat{}};
      out.push_back({KX_TRY(snd::encode_audio_formats(c))});
      out.push_back({snd::encode_quality_mode({snd::HIGH_QUALITY})});
    } else if (pdu.msg_type == snd::SNDC_TRAINING) {
      auto t = KX_TRY(snd::decode_training(pdu));
      out.push_back({snd::encode_training({t.timestamp, t.pack_size, {}})});
      s_.confirmed_at = Clock::now();
    } else if (pdu.msg_type == snd::SNDC_WAVE2) {
      const auto now = Clock::now();
      auto w = KX_TRY(snd::decode_wave2(pdu));
      if (s_.confirmed_at)
        s_.latency_ms.push_back(
            std::chrono::duration<double, std::milli>(now - *s_.confirmed_at).count() -
            w.audio_timestamp);
      out.push_back({snd::encode_wave_confirm({w.timestamp, w.block_no})});
    }
    return out;
  }

 private:
  Samples& s_;
};

void BM_CaptureToSocketLatency(benchmark::State& state) {
  for (auto _ : state) {
    quorix::audio::SoundHooks hooks;
    hooks.macos_13_or_later = [] { return true; };
    hooks.make_capture = [] {
      quorix::platform::SimAudioScript s;
      s.paced = true;
      return quorix::platform::make_sim_audio_capture(s);
    };
    auto log = std::make_shared<kxtest::RecordingHandler::Log>();
    auto cert = quorix::generate_self_signed_cert();
    std::vector<base::Bytes> chain{cert->cert_der};
    auto tls = security::TlsServerContext::create(chain, cert->key_der);
    auto key = security::subject_public_key(cert->cert_der);
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                      .with_hybrid(*tls, *key)
                      .with_input_handler(std::make_unique<kxtest::RecordingInput>())
                      .with_display_handler(std::make_unique<kxtest::FixedDisplay>())
                      .with_sound_factory(std::make_unique<quorix::audio::MacSoundFactory>(
                          quorix::audio::SoundSettings{}, hooks))
                      .with_connection_handler(std::make_unique<kxtest::RecordingHandler>(log))
                      .build();
    server->set_credentials(
        tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
    kxtest::ServerHarness harness(std::move(server));
    harness.start();
    const auto port = harness.port();
    Samples samples;
    asio::io_context io;
    rdp::core::StaticChannelSet channels;
    channels.insert(std::make_unique<SoundClient>(samples));
    // 5 s of sound: 215 waves of 1029 frames.
    auto fut = asio::co_spawn(
        io,
        kxtest::run_scripted_client(port, std::move(channels),
                                    [&] { return samples.latency_ms.size() >= 215; }),
        asio::use_future);
    io.run();
    auto st = fut.get();
    if (!st.ok() || samples.latency_ms.size() < 20) {
      state.SkipWithError(st.ok() ? "too few waves" : st.error().to_string().c_str());
      return;
    }
    // The first waves include the stream's start-up.
    std::vector<double> v(samples.latency_ms.begin() + 10, samples.latency_ms.end());
    double sum = 0, sq = 0;
    for (double x : v) sum += x;
    const double mean = sum / double(v.size());
    for (double x : v) sq += (x - mean) * (x - mean);
    std::sort(v.begin(), v.end());
    state.counters["waves"] = double(v.size());
    state.counters["mean_ms"] = mean;
    state.counters["p50_ms"] = v[v.size() / 2];
    state.counters["p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    state.counters["max_ms"] = v.back();
    state.counters["jitter_ms"] = std::sqrt(sq / double(v.size()));
  }
}
BENCHMARK(BM_CaptureToSocketLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
