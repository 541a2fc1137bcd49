// The delay camera decoding adds to input handling: a scripted client over a loopback session
// streams camera samples at 30 frames per second (H.264 at 160x120 as the baseline, then 720p
// and 1080p) while it sends mouse moves between them; each move's arrival at the server's input
// handler minus its send time is the input delay. The camera decode runs on the session thread,
// so a larger frame shows up here as a longer wait for the input behind it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/share_data.hpp"
#include "server/src/camera/camera_factory.hpp"
#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"
#include "tests/support/camera_samples.hpp"
#include "tests/support/scripted_camera.hpp"
#include "tests/support/scripted_client.hpp"


namespace {

using Clock = std::chrono::steady_clock;

// Arrival times of the mouse moves, by the x coordinate the client numbered them with.
struct Arrivals {
  std::mutex mu;
  std::map<std::uint16_t, Clock::time_point> at;
};

class TimedInput final : public tessel::RdpServerInputHandler {
 public:
  explicit TimedInput(std::shared_ptr<Arrivals> a) : a_(std::move(a)) {}
  void keyboard(const tessel::KeyboardEvent&) override {}
  void mouse(const tessel::MouseEvent& e) override {
    if (auto* m = std::get_if<tessel::mouse::Move>(&e)) {
      std::lock_guard l(a_->mu);
      a_->at.emplace(m->x, Clock::now());
    }
  }

 private:
  std::shared_ptr<Arrivals> a_;
};

void BM_InputDelayWhileCameraStreams(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 4);
    auto arrivals = std::make_shared<Arrivals>();
    auto log = std::make_shared<kxtest::RecordingHandler::Log>();
    auto cert = quorix::generate_self_signed_cert();
    std::vector<base::Bytes> chain{cert->cert_der};
    auto tls = security::TlsServerContext::create(chain, cert->key_der);
    auto key = security::subject_public_key(cert->cert_der);
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                      .with_hybrid(*tls, *key)
                      .with_input_handler(std::make_unique<TimedInput>(arrivals))
                      .with_display_handler(std::make_unique<kxtest::FixedDisplay>())
                      .with_camera_factory(std::make_unique<quorix::camera::MacCameraFactory>())
                      .with_connection_handler(std::make_unique<kxtest::RecordingHandler>(log))
                      .build();
    server->set_credentials(
        tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
    kxtest::ServerHarness harness(std::move(server));
    harness.start();
    const auto port = harness.port();

    kxtest::Script script;
    script.media_types = {{kxtest::cam::FormatH264, static_cast<std::uint32_t>(w),
                           static_cast<std::uint32_t>(h), 30, 1, 1, 1, 0}};
    script.samples = kxtest::h264_samples(
        w, h, 30, {.preset = "veryfast", .profile = "main", .threads = 0, .keyint_max = 30},
        kxtest::moving_gradient);
    script.loop = true;
    script.frame_interval = std::chrono::microseconds(33333);
    std::map<std::uint16_t, Clock::time_point> sent;
    std::optional<Clock::time_point> last_send;
    std::uint16_t next_id = 1;
    constexpr std::uint16_t kMoves = 200;
    auto tick = [&]() -> base::Bytes {
      const auto now = Clock::now();
      // Start once samples flow, then at most one move every 5 ms.
      if (script.sent < 4 || next_id > kMoves) return {};
      if (last_send && now - *last_send < std::chrono::milliseconds(5)) return {};
      last_send = now;
      std::vector<rdp::core::FastPathInputEvent> ev{
          rdp::core::FastPathMouseEvent{rdp::core::kPtrFlagsMove, next_id, 100}};
      sent.emplace(next_id++, now);
      return *rdp::core::encode_fastpath_input(ev);
    };
    auto done = [&] {
      std::lock_guard l(arrivals->mu);
      return next_id > kMoves && arrivals->at.size() + 5 >= kMoves;
    };
    asio::io_context io;
    rdp::core::StaticChannelSet channels;
    channels.insert(std::make_unique<kxtest::CameraClientDvc>(script));
    auto fut = asio::co_spawn(io,
                              kxtest::run_scripted_client(port, std::move(channels), done,
                                                          std::chrono::seconds(20), tick),
                              asio::use_future);
    // The reader drains the virtual camera as the desktop app would.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) {
        while (queue->try_pop()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    io.run();
    stop = true;
    reader.join();
    auto st = fut.get();
    std::vector<double> d;
    {
      std::lock_guard l(arrivals->mu);
      for (const auto& [id, t] : sent)
        if (auto it = arrivals->at.find(id); it != arrivals->at.end())
          d.push_back(std::chrono::duration<double, std::milli>(it->second - t).count());
    }
    if (!st.ok() || d.size() < 50) {
      state.SkipWithError(st.ok() ? "too few moves arrived" : st.error().to_string().c_str());
      return;
    }
    double sum = 0;
    for (double x : d) sum += x;
    std::sort(d.begin(), d.end());
    state.counters["moves"] = double(d.size());
    state.counters["samples"] = double(script.sample_requests);
    state.counters["mean_ms"] = sum / double(d.size());
    state.counters["p50_ms"] = d[d.size() / 2];
    state.counters["p99_ms"] = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    state.counters["max_ms"] = d.back();
  }
}
BENCHMARK(BM_InputDelayWhileCameraStreams)
    ->Args({160, 120})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
