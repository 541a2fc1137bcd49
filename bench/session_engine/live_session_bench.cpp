// The live session's two hot paths. Input latency: fast-path input PDUs from a client thread to
// the input handler's call, p50/p99, while the display branch writes a new 1920x1080 frame as
// fast as it can. Display path: one encoded full frame cut into fast-path fragments and written
// through the session's shared writer into a loopback socket, with allocations counted.
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/session_engine/scripted_client.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
[[gnu::noinline]] void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace kxtest;
namespace core = rdp::core;
using Clock = std::chrono::steady_clock;

// Reads and discards everything on a socket until it closes.
void drain(int fd) {
  static thread_local std::uint8_t buf[1 << 16];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Stamps the handler call of every key press with the client's send time carried in the
// scancode's sequence.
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

// A display that changes every pixel of a 1920x1080 frame for every update.
class BusyDisplay final : public tessel::RdpServerDisplay {
 public:
  asio::awaitable<tessel::DesktopSize> size() override {
    co_return tessel::DesktopSize{1920, 1080};
  }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize) override {
    co_return tessel::DesktopSize{1920, 1080};
  }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates()
      override {
    co_return std::unique_ptr<tessel::RdpServerDisplayUpdates>(std::make_unique<Frames>());
  }
  static inline std::atomic<std::uint64_t> frames{0};

 private:
  class Frames final : public tessel::RdpServerDisplayUpdates {
   public:
    // Two prepared frames in turn (every pixel differs between them), so the source itself
    // costs the engine thread nothing.
    Frames() {
      for (int i = 0; i < 2; ++i)
        frames_[i] = tessel::BitmapUpdate::from_bytes(
            0, 0, 1920, 1080, tessel::PixelFormat::BgrX32, 1920 * 4,
            base::Bytes(size_t(1920) * 4 * 1080, std::uint8_t(0x20 + i)));
    }
    asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
      auto n = frames.fetch_add(1);
      co_return std::optional<tessel::DisplayUpdate>(frames_[n % 2]);
    }

   private:
    tessel::BitmapUpdate frames_[2];
  };
};

void BM_InputLatencyWhileFullFramesAreWritten(benchmark::State& state) {
  const int presses = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto stamps = std::make_shared<Stamps>();
    stamps->sent.reserve(presses);
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                      .with_no_security()
                      .with_input_handler(std::make_unique<StampingInput>(stamps))
                      .with_display_handler(std::make_unique<BusyDisplay>())
                      .build();
    runtime::Engine engine;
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
    r.capabilities = client_caps({1920, 1080});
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
    const std::uint64_t frames_before = BusyDisplay::frames.load();
    auto pdu = core::encode_fastpath_input(
        std::vector<core::FastPathInputEvent>{core::FastPathScancodeEvent{0, 0x1E}});
    auto release = core::encode_fastpath_input(std::vector<core::FastPathInputEvent>{
        core::FastPathScancodeEvent{core::kFpKbdFlagsRelease, 0x1E}});
    std::this_thread::sleep_for(200ms);  // the display branch is busy by now
    auto start = Clock::now();
    for (int i = 0; i < presses; ++i) {
      {
        std::lock_guard l(stamps->mutex);
        stamps->sent.push_back(Clock::now());
      }
      ::send(client.native_handle(), pdu->data(), pdu->size(), 0);
      ::send(client.native_handle(), release->data(), release->size(), 0);
      std::this_thread::sleep_for(2ms);
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(100ms);
    auto dpu = kx_test::mcs_frame(core::DisconnectProviderUltimatum{});
    ::send(client.native_handle(), dpu.data(), dpu.size(), 0);
    engine_thread.join();
    ::shutdown(client.native_handle(), SHUT_RDWR);
    reader.join();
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
    state.counters["frames_per_s"] = double(BusyDisplay::frames.load() - frames_before) / elapsed;
  }
}
BENCHMARK(BM_InputLatencyWhileFullFramesAreWritten)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One raw 1920x1080 frame (8,294,422 bytes of surface command) through the fragmenter and the
// shared writer into a loopback socket drained by another thread.
// mode 0: the shared writer; 1: the transport's shielded write; 2: its plain write.
void BM_FullFrameFragmentsThroughSharedWriter(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  runtime::Engine engine;
  asio::ip::tcp::acceptor acc(engine.context(),
                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context client_ctx;
  asio::ip::tcp::socket client(client_ctx);
  client.connect(acc.local_endpoint());
  auto server_sock = acc.accept();
  tessel::Transport t(std::move(server_sock));
  tessel::SharedWriter writer(t);
  std::thread reader([&] { drain(client.native_handle()); });

  auto frame =
      tessel::BitmapUpdate::from_bytes(0, 0, 1920, 1080, tessel::PixelFormat::BgrX32, 1920 * 4,
                                       base::Bytes(size_t(1920) * 4 * 1080, 0x5A));
  auto encoded = tessel::NoneHandler{}.handle(frame, {});
  base::Bytes payload = encoded->take_data();
  base::Bytes fragment_buffer(core::kFastPathMaxFragmentPayload + core::kFastPathMaxFragmentHeader);
  size_t allocs_after_warmup = 0;
  size_t frames = 0;
  asio::co_spawn(
      engine.context(),
      [&]() -> asio::awaitable<void> {
        size_t before = 0;
        // Three warm-up frames, then the measured ones; no coroutine is created per frame.
        for (int warm = 3;; --warm) {
          if (warm == 0) before = g_allocations.load();
          if (warm <= 0 && !state.KeepRunning()) break;
          tessel::UpdateFragmenter f(0x4, std::move(payload));
          while (auto n = f.next(fragment_buffer)) {
            base::ByteView v(fragment_buffer.data(), *n);
            if (mode == 0)
              (void)co_await writer.write(v);
            else if (mode == 1)
              (void)co_await t.write_all_shielded(v);
            else
              (void)co_await t.write_all(v);
          }
          payload = f.take_data();
          if (warm <= 0) ++frames;
        }
        allocs_after_warmup = g_allocations.load() - before;
      },
      asio::detached);
  engine.run();
  ::shutdown(client.native_handle(), SHUT_RDWR);
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(frames * payload.size()));
  state.counters["allocs_per_frame"] = frames ? double(allocs_after_warmup) / double(frames) : 0.0;
  state.counters["fragments_per_frame"] = double(
      (payload.size() + core::kFastPathMaxFragmentPayload - 1) / core::kFastPathMaxFragmentPayload);
}
BENCHMARK(BM_FullFrameFragmentsThroughSharedWriter)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// The fragmenter alone into one reused buffer.
void BM_FullFrameFragmenterOnly(benchmark::State& state) {
  auto frame =
      tessel::BitmapUpdate::from_bytes(0, 0, 1920, 1080, tessel::PixelFormat::BgrX32, 1920 * 4,
                                       base::Bytes(size_t(1920) * 4 * 1080, 0x5A));
  base::Bytes payload = tessel::NoneHandler{}.handle(frame, {})->take_data();
  base::Bytes buf(core::kFastPathMaxFragmentPayload + core::kFastPathMaxFragmentHeader);
  const size_t before = g_allocations.load();
  size_t frames = 0;
  for (auto _ : state) {
    tessel::UpdateFragmenter f(0x4, std::move(payload));
    while (auto n = f.next(buf)) benchmark::DoNotOptimize(*n);
    payload = f.take_data();
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frames * payload.size()));
  state.counters["allocs_per_frame"] =
      frames ? double(g_allocations.load() - before) / double(frames) : 0.0;
}
BENCHMARK(BM_FullFrameFragmenterOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
