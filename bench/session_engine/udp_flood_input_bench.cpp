// The live session's input latency under a UDP SYN flood: fast-path key presses from a client
// thread to the input handler's call, p50/p99, while a flood thread sends full-size RDPEUDP SYNs
// from many loopback ports to the UDP transport that start-up sets up (start_udp_transport).
// Arg 0: no flood (the baseline); 1: flood, listener on the engine's own executor (where it ran
// before); 2: flood, listener on a worker pool, as the program places it. The flood is bounded:
// `kSynsPerSecond` for the length of the measurement.
// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#include "common/runtime/pool.hpp"
#include "server/src/udp_transport.hpp"
#include "tests/session_engine/scripted_client.hpp"
#include "tests/support/tls_test_context.hpp"
#include "tests/support/udp_initiator.hpp"

namespace {

using namespace kxtest;
namespace core = rdp::core;
using Clock = std::chrono::steady_clock;

constexpr int kSynsPerSecond = 20000;
constexpr int kFloodPorts = 64;

void drain(int fd) {
  static thread_local std::uint8_t buf[1 << 16];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

struct Stamps {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  std::vector<double> latency_us;
};

class StampingInput final : public tessel::RdpServerInputHandler {
 public:
  explicit StampingInput(std::shared_ptr<Stamps> s) : s_(std::move(s)) {}
  void keyboard(const tessel::KeyboardEvent& e) override {
    if (!std::holds_alternative<tessel::KeyPressed>(e)) return;
    auto now = Clock::now();
    std::lock_guard l(s_->mutex);
    size_t i = s_->latency_us.size();
    if (i < s_->sent.size())
      s_->latency_us.push_back(
          std::chrono::duration<double, std::micro>(now - s_->sent[i]).count());
  }
  void mouse(const tessel::MouseEvent&) override {}

 private:
  std::shared_ptr<Stamps> s_;
};

quorix::TlsMaterial material() {
  auto der = kx_test::make_test_cert_der();
  quorix::TlsMaterial m;
  m.config =
      security::TlsServerContext::create(std::vector<base::Bytes>{der.cert}, der.key).value();
  m.cert_der = der.cert;
  m.key_der = der.key;
  return m;
}

void BM_InputLatencyUnderUdpSynFlood(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int presses = 1000;
  for (auto _ : state) {
    auto stamps = std::make_shared<Stamps>();
    stamps->sent.reserve(presses);
    auto server =
        tessel::RdpServerBuilder::create()
            .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
            .with_no_security()
            .with_input_handler(std::make_unique<StampingInput>(stamps))
            .with_display_handler(std::make_unique<FixedDisplay>(tessel::DesktopSize{1024, 768}))
            .build();
    runtime::Engine engine;
    runtime::WorkerPool workers(runtime::PoolOptions{4, "bench-worker", {}});
    quorix::Args args;
    args.bind.port = 0;
    quorix::PipelineCells cells;
    std::optional<quorix::UdpTransport> udp;
    if (mode != 0) {
      asio::any_io_executor ex = mode == 1 ? asio::any_io_executor(engine.context().get_executor())
                                           : asio::any_io_executor(workers.executor());
      udp.emplace(std::move(quorix::start_udp_transport(args, material(), cells, ex)).value());
    }
    asio::io_context client_ctx;
    asio::ip::tcp::acceptor acc(engine.context(),
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(client_ctx);
    client.connect(acc.local_endpoint());
    client.set_option(asio::ip::tcp::no_delay(true));
    auto server_sock = acc.accept();
    server_sock.set_option(asio::ip::tcp::no_delay(true));
    tessel::Transport t(std::move(server_sock));
    tessel::acceptor::AcceptorResult r;
    r.capabilities = client_caps({1024, 768});
    std::optional<base::Result<tessel::SessionOutcome>> outcome;
    asio::co_spawn(
        engine.context(),
        [&]() -> asio::awaitable<void> {
          outcome =
              co_await tessel::client_accepted(*server, t, std::move(r), tessel::PeerAddress{});
        },
        asio::detached);
    std::thread engine_thread([&] { engine.run(); });
    std::thread reader([&] { drain(client.native_handle()); });

    std::atomic<bool> flooding{mode != 0};
    std::atomic<std::uint64_t> syns{0};
    std::thread flood([&] {
      if (!udp) return;
      asio::io_context fctx;
      const auto target = udp->socket->local_endpoint();
      std::vector<asio::ip::udp::socket> socks;
      for (int i = 0; i < kFloodPorts; ++i)
        socks.emplace_back(fctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      kx_test::UdpFlowClient maker;
      const base::Bytes syn = maker.syn(true, 1232);
      const auto start = Clock::now();
      std::uint64_t n = 0;
      while (flooding.load()) {
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - start).count() * kSynsPerSecond);
        for (; n < due; ++n) {
          asio::error_code ec;
          socks[n % kFloodPorts].send_to(asio::buffer(syn), target, 0, ec);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      syns.store(n);
    });

    auto pdu = core::encode_fastpath_input(
        std::vector<core::FastPathInputEvent>{core::FastPathScancodeEvent{0, 0x1E}});
    auto release = core::encode_fastpath_input(std::vector<core::FastPathInputEvent>{
        core::FastPathScancodeEvent{core::kFpKbdFlagsRelease, 0x1E}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood is on by now
    for (int i = 0; i < presses; ++i) {
      {
        std::lock_guard l(stamps->mutex);
        stamps->sent.push_back(Clock::now());
      }
      ::send(client.native_handle(), pdu->data(), pdu->size(), 0);
      ::send(client.native_handle(), release->data(), release->size(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flooding.store(false);
    flood.join();
    auto dpu = kx_test::mcs_frame(core::DisconnectProviderUltimatum{});
    ::send(client.native_handle(), dpu.data(), dpu.size(), 0);
    if (udp) udp->close();
    // The engine's run ends once the session and (in mode 1) the listener's loops have ended.
    if (mode == 1) asio::post(engine.context(), [&] { engine.context().stop(); });
    engine_thread.join();
    ::shutdown(client.native_handle(), SHUT_RDWR);
    reader.join();
    workers.stop();
    std::vector<double> lat;
    {
      std::lock_guard l(stamps->mutex);
      lat = stamps->latency_us;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = lat.empty() ? 0.0 : lat.back();
    state.counters["presses"] = static_cast<double>(lat.size());
    state.counters["syns"] = static_cast<double>(syns.load());
  }
}
BENCHMARK(BM_InputLatencyUnderUdpSynFlood)
    ->ArgName("flood_on_engine1_workers2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
