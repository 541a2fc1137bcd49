// The H.264 graphics pipeline's two latency figures at 1920x1080, 60 frames a second of
// changing content, with the real x264 encoder:
// - capture → encoded → written: from the moment a frame is captured until the graphics PDUs
//   carrying it have been written into a loopback TCP socket (drained by a reader), p50/p99,
//   and how many captures admission control skipped;
// - input while shipping: fast-path key presses from a client to the input handler's call,
//   p50/p99, while the live session's engine thread hands the same 60 fps frames to the
//   pipeline (the engine thread's coroutine hands each frame to the submission thread, as the
//   capture session does).
// A standard header first, so Asio sees the library's aligned_alloc the same way in every
// translation unit (its frame allocator otherwise pairs operator new with free).
#include <cstddef>

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "server/src/h264/encoder.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "server/rdp/server/bridges.hpp"
#include "server/src/h264/gfx_factory.hpp"
#include "tests/session_engine/scripted_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace h = quorix::h264;
constexpr int W = 1920, H = 1080;

// Desktop-like frames: a light background with rows of dark strokes (text) that scroll, and a
// moving coloured panel; every frame differs from the one before.
std::vector<base::Bytes> make_frames(int n) {
  std::vector<base::Bytes> out;
  for (int k = 0; k < n; ++k) {
    base::Bytes f(std::size_t(W) * H * 4);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        auto* p = &f[(std::size_t(y) * W + x) * 4];
        int ty = (y + k * 3) % 18, tx = x % 9;
        bool ink = ty > 3 && ty < 14 && tx < 6 && ((x * 7 + (y + k * 3) / 18 * 13) % 11) < 7;
        bool panel = x >= 200 + k * 24 % 800 && x < 700 + k * 24 % 800 && y >= 300 && y < 700;
        std::uint8_t v = ink ? 30 : 240;
        p[0] = panel ? std::uint8_t(x + k) : v;
        p[1] = panel ? std::uint8_t(y) : v;
        p[2] = panel ? std::uint8_t(128 + k * 5) : v;
        p[3] = 255;
      }
    out.push_back(std::move(f));
  }
  return out;
}

quorix::DisplayPipelineConfig config() {
  quorix::DisplayPipelineConfig c;
  c.desktop_size = std::make_shared<std::atomic<std::uint32_t>>((std::uint32_t(W) << 16) | H);
  c.h264.fps = 60;
  c.h264.ceiling_bps = 6'000'000;
  c.h264.max_in_flight = 2;
  c.blank.enabled = false;
  return c;
}

// A pipeline with the real encoder on one connection whose graphics channel is open; its
// events go to `events`.
struct Pipeline {
  std::shared_ptr<h::EgfxPipeline> pipeline;
  std::unique_ptr<h::MacGfxFactory> factory;
  std::unique_ptr<tessel::GfxDvcBridge> bridge;
  std::optional<tessel::ServerEventReceiver> events;
  Pipeline() {
    pipeline = std::make_shared<h::EgfxPipeline>(config(), h::platform_encoder_factory());
    factory = std::make_unique<h::MacGfxFactory>(pipeline);
    auto [tx, rx] = tessel::create_server_event_channel();
    events.emplace(std::move(rx));
    factory->set_sender(std::move(tx));
    auto triple = factory->build_server_with_handle();
    bridge = std::make_unique<tessel::GfxDvcBridge>(triple->bridge_handle, triple->discard);
    (void)bridge->start(7);
    rdp::egfx::CapsAdvertise adv;
    adv.sets.push_back({tessel::kGfxCapV81, 0x13, std::nullopt});
    (void)bridge->process(7, *rdp::egfx::encode_pdu(adv));
  }
  std::uint64_t submitted() {
    std::lock_guard l(pipeline->state()->mutex);
    auto& c = pipeline->state()->s.frames_submitted;
    return c ? c->load() : 0;
  }
};

// The EndFrame PDUs in one graphics event (each is one small DATA PDU on channel 7).
int end_frames(const tessel::event::Egfx& e) {
  int n = 0;
  for (const auto& m : e.messages) {
    const auto& d = m.data;
    if (d.size() == 2 + 2 + 12 && d[2] == 0xE0 && d[3] == 0x04 && d[4] == 0x0C && d[5] == 0) ++n;
  }
  return n;
}

void drain(int fd) {
  static thread_local std::uint8_t buf[1 << 16];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

struct Loopback {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc{ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::socket client{ctx}, server{ctx};
  std::thread reader;
  Loopback() {
    client.connect(acc.local_endpoint());
    server = acc.accept();
    server.set_option(asio::ip::tcp::no_delay(true));
    reader = std::thread([this] { drain(client.native_handle()); });
  }
  ~Loopback() {
    ::shutdown(server.native_handle(), SHUT_RDWR);
    reader.join();
  }
  void write(const tessel::event::Egfx& e) {
    for (const auto& m : e.messages) {
      std::size_t off = 0;
      while (off < m.data.size()) {
        auto n = ::send(server.native_handle(), m.data.data() + off, m.data.size() - off, 0);
        if (n <= 0) return;
        off += std::size_t(n);
      }
    }
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void BM_CaptureToSocket1080p60(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  auto content = make_frames(16);
  for (auto _ : state) {
    Pipeline p;
    Loopback sock;
    std::mutex mutex;
    std::deque<Clock::time_point> pending;  // capture times of encoded frames, in order
    std::vector<double> latency_ms;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done || !pending.empty()) {
        auto ev = p.events->blocking_recv_for(100ms);
        if (!ev) {
          if (done) break;
          continue;
        }
        auto* g = std::get_if<tessel::event::Egfx>(&*ev);
        if (!g) continue;
        sock.write(*g);
        auto now = Clock::now();
        int n = end_frames(*g);
        std::lock_guard l(mutex);
        for (int i = 0; i < n && !pending.empty(); ++i) {
          latency_ms.push_back(std::chrono::duration<double, std::milli>(now - pending.front()).count());
          pending.pop_front();
        }
      }
    });
    int skipped = 0;
    auto next = Clock::now();
    for (int k = 0; k < frames; ++k) {
      std::this_thread::sleep_until(next);
      next += 16667us;
      const auto& f = content[std::size_t(k) % content.size()];
      auto before = p.submitted();
      const auto captured = Clock::now();
      {
        std::lock_guard l(mutex);
        pending.push_back(captured);
      }
      auto r = p.pipeline->submit_bgra(f, std::size_t(W) * 4, false);
      if (!r || !*r || p.submitted() == before) {
        ++skipped;
        std::lock_guard l(mutex);
        pending.pop_back();
      }
    }
    std::this_thread::sleep_for(300ms);
    done = true;
    writer.join();
    state.counters["p50_ms"] = pct(latency_ms, 0.50);
    state.counters["p99_ms"] = pct(latency_ms, 0.99);
    state.counters["max_ms"] = pct(latency_ms, 1.0);
    state.counters["frames"] = double(latency_ms.size());
    state.counters["skipped"] = skipped;
  }
}
BENCHMARK(BM_CaptureToSocket1080p60)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    std::size_t i = s_->latency_us.size();
    if (i < s_->sent.size()) s_->latency_us.push_back(std::chrono::duration<double, std::micro>(now - s_->sent[i]).count());
  }
  void mouse(const tessel::MouseEvent&) override {}

 private:
  std::shared_ptr<Stamps> s_;
};

// The display source of the session: every 16.7 ms its next frame goes to the pipeline from
// the engine thread, as the capture session hands frames over.
class PipelineDisplay final : public tessel::RdpServerDisplay {
 public:
  PipelineDisplay(std::shared_ptr<h::EgfxPipeline> p, std::shared_ptr<std::vector<base::Bytes>> content)
      : p_(std::move(p)), content_(std::move(content)) {}
  asio::awaitable<tessel::DesktopSize> size() override { co_return tessel::DesktopSize{W, H}; }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize) override {
    co_return tessel::DesktopSize{W, H};
  }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates() override {
    co_return std::unique_ptr<tessel::RdpServerDisplayUpdates>(std::make_unique<Frames>(p_, content_));
  }
  static inline std::atomic<std::uint64_t> submitted{0};

 private:
  class Frames final : public tessel::RdpServerDisplayUpdates {
   public:
    Frames(std::shared_ptr<h::EgfxPipeline> p, std::shared_ptr<std::vector<base::Bytes>> c)
        : p_(std::move(p)), c_(std::move(c)) {}
    asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
      for (;;) {
        co_await runtime::sleep_for(16667us);
        const auto& f = (*c_)[n_++ % c_->size()];
        // From the submission thread, as the capture session hands frames over.
        auto* p = p_.get();
        (void)co_await runtime::spawn_blocking(pool_, [p, &f]() { return p->submit_bgra(f, std::size_t(W) * 4, false); });
        submitted.fetch_add(1);
      }
    }

   private:
    std::shared_ptr<h::EgfxPipeline> p_;
    std::shared_ptr<std::vector<base::Bytes>> c_;
    std::size_t n_ = 0;
    runtime::BlockingPool pool_{runtime::BlockingPool::Options{1, std::chrono::milliseconds(10000), "egfx-submit", {}}};
  };
  std::shared_ptr<h::EgfxPipeline> p_;
  std::shared_ptr<std::vector<base::Bytes>> content_;
};

void BM_InputLatencyWhileShipping1080p60(benchmark::State& state) {
  const int presses = static_cast<int>(state.range(0));
  auto content = std::make_shared<std::vector<base::Bytes>>(make_frames(16));
  for (auto _ : state) {
    Pipeline p;
    Loopback gfx_sock;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> shipped_frames{0};
    std::thread gfx_writer([&] {
      while (!done) {
        auto ev = p.events->blocking_recv_for(50ms);
        if (!ev) continue;
        if (auto* g = std::get_if<tessel::event::Egfx>(&*ev)) {
          gfx_sock.write(*g);
          shipped_frames.fetch_add(std::uint64_t(end_frames(*g)));
        }
      }
    });
    auto stamps = std::make_shared<Stamps>();
    stamps->sent.reserve(presses);
    auto server = tessel::RdpServerBuilder::create()
                      .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                      .with_no_security()
                      .with_input_handler(std::make_unique<StampingInput>(stamps))
                      .with_display_handler(std::make_unique<PipelineDisplay>(p.pipeline, content))
                      .build();
    runtime::Engine engine;
    asio::io_context client_ctx;
    asio::ip::tcp::acceptor acc(engine.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(client_ctx);
    client.connect(acc.local_endpoint());
    client.set_option(asio::ip::tcp::no_delay(true));
    auto server_sock = acc.accept();
    server_sock.set_option(asio::ip::tcp::no_delay(true));
    tessel::Transport t(std::move(server_sock));
    tessel::acceptor::AcceptorResult r;
    r.capabilities = kxtest::client_caps({W, H});
    std::optional<base::Result<tessel::SessionOutcome>> outcome;
    asio::co_spawn(
        engine.context(),
        [&]() -> asio::awaitable<void> {
          outcome = co_await tessel::client_accepted(*server, t, std::move(r), tessel::PeerAddress{});
        },
        asio::detached);
    std::thread engine_thread([&] { engine.run(); });
    std::thread reader([&] { drain(client.native_handle()); });
    namespace core = rdp::core;
    auto pdu = core::encode_fastpath_input(std::vector<core::FastPathInputEvent>{core::FastPathScancodeEvent{0, 0x1E}});
    auto release = core::encode_fastpath_input(
        std::vector<core::FastPathInputEvent>{core::FastPathScancodeEvent{core::kFpKbdFlagsRelease, 0x1E}});
    std::this_thread::sleep_for(500ms);  // the pipeline is shipping by now
    const auto shipped_before = shipped_frames.load();
    const auto start = Clock::now();
    for (int i = 0; i < presses; ++i) {
      {
        std::lock_guard l(stamps->mutex);
        stamps->sent.push_back(Clock::now());
      }
      ::send(client.native_handle(), pdu->data(), pdu->size(), 0);
      ::send(client.native_handle(), release->data(), release->size(), 0);
      std::this_thread::sleep_for(3ms);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto shipped_during = shipped_frames.load() - shipped_before;
    std::this_thread::sleep_for(100ms);
    auto dpu = kx_test::mcs_frame(core::DisconnectProviderUltimatum{});
    ::send(client.native_handle(), dpu.data(), dpu.size(), 0);
    engine_thread.join();
    ::shutdown(client.native_handle(), SHUT_RDWR);
    reader.join();
    done = true;
    gfx_writer.join();
    std::vector<double> lat;
    {
      std::lock_guard l(stamps->mutex);
      lat = stamps->latency_us;
    }
    state.counters["p50_us"] = pct(lat, 0.50);
    state.counters["p99_us"] = pct(lat, 0.99);
    state.counters["max_us"] = pct(lat, 1.0);
    state.counters["presses"] = double(lat.size());
    state.counters["shipped_fps"] = double(shipped_during) / elapsed;
  }
}
BENCHMARK(BM_InputLatencyWhileShipping1080p60)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
