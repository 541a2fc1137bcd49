// The server's clipboard channel over a real loopback session: kx-rdpd on the X stand-in (its
// own Xvfb), a scripted clipboard client on the kx-rdp connection stack.
//  - BM_FileRangeTransfer/<ranges in flight>: a 64 MiB file copied on the server's display and
//    fetched in 1 MiB FILECONTENTS_RANGE requests (time from the file list to the last byte).
//    Beside it, BM_FileReadReference reads the same file in 1 MiB preads: the disk side alone.
//  - BM_PasteboardChangeToFormatList: from a copy on the server's display (xclip taking the
//    CLIPBOARD selection) to the format list arriving at the client, copies spread over the
//    250 ms polling tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "tests/clipboard/scripted_clip_client.hpp"
#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace clip = kxtest::clip;
using namespace std::chrono_literals;
constexpr std::size_t kFileSize = 64u << 20;

struct World {
  pr::TempHome home;
  std::unique_ptr<pr::Xvfb> desktop;
  std::unique_ptr<pr::Process> server, owner;
  std::uint16_t port = 0;
  std::filesystem::path file;
  bool ok = false;
  int copies = 0;
  World() {
    desktop = std::make_unique<pr::Xvfb>(1024, 768);
    if (!desktop->ok()) return;
    port = pr::free_loopback_port();
    server = std::make_unique<pr::Process>(
        std::vector<std::string>{KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
                                 "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port)},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.path().string()},
                                                         {"QUORIX_PLATFORM", "x11"},
                                                         {"DISPLAY", desktop->display()},
                                                         {"QUORIX_LOG", "info"},
                                                         {"TMPDIR", home.path().string()}},
        home.path() / "server.out");
    auto log = home.path() / "Library" / "Logs" / "quorix.log";
    auto end = std::chrono::steady_clock::now() + 15s;
    while (pr::slurp(log).find("quorix listening") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    file = home.path() / "range.bin";
    std::mt19937_64 rng(7);
    std::string data(kFileSize, '\0');
    for (std::size_t i = 0; i < kFileSize; i += 8) {
      auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary) << data;
    ok = true;
  }
  void copy(const std::string& type, const std::string& data) {
    auto f = home.path() / ("copy" + std::to_string(++copies));
    std::ofstream(f, std::ios::binary) << data;
    owner = std::make_unique<pr::Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i",
                                 f.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", desktop->display()}},
        home.path() / "xclip.log");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_FileRangeTransfer(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("Xvfb or kx-rdpd did not start");
    return;
  }
  w.copy("text/uri-list", "file://" + w.file.string() + "\r\n");
  std::this_thread::sleep_for(300ms);
  for (auto _ : state) {
    auto dest = w.home.path() / "dest";
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    clip::Outcome out;
    auto error = clip::run_session(w.port, "kxuser", "kx-Secret-9271", dest, 1 << 20,
                                   std::size_t(state.range(0)), out, 60s);
    if (!error.empty() || !out.done || !out.error.empty() || out.bytes != kFileSize) {
      state.SkipWithError(("transfer failed: " + error + out.error).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(out.finished_at - out.list_at).count());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
}
BENCHMARK(BM_FileRangeTransfer)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_FileReadReference(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("Xvfb or kx-rdpd did not start");
    return;
  }
  std::vector<std::uint8_t> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(w.file.c_str(), O_RDONLY);
    for (std::size_t off = 0; off < kFileSize; off += buf.size())
      benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), off_t(off)));
    ::close(fd);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
}
BENCHMARK(BM_FileReadReference)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PasteboardChangeToFormatList(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("Xvfb or kx-rdpd did not start");
    return;
  }
  w.copy("UTF8_STRING", "start");
  clip::Outcome out;
  std::string error;
  std::thread session([&] {
    error =
        clip::run_session(w.port, "kxuser", "kx-Secret-9271", w.home.path(), 1 << 20, 1, out, 600s);
  });
  // Wait for the session and its first announcement.
  auto wait_lists = [&](std::size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(out.mutex);
        if (out.list_times.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  if (!wait_lists(1, 20s)) state.SkipWithError("the session did not start");
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    std::size_t n;
    {
      std::lock_guard lock(out.mutex);
      n = out.list_times.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(97 * (i % 5)));  // spread over a tick
    auto t0 = std::chrono::steady_clock::now();
    w.copy("UTF8_STRING", "copy " + std::to_string(++i));
    if (!wait_lists(n + 1, 5s)) {
      state.SkipWithError("no format list");
      break;
    }
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(out.mutex);
      at = out.list_times[n];
    }
    double secs = std::chrono::duration<double>(at - t0).count();
    ms.push_back(secs * 1e3);
    state.SetIterationTime(secs);
    // Past the poller's first retry check (1 s after an announcement, the pasteboard is not
    // polled until then), so each copy meets a polling poller.
    std::this_thread::sleep_for(1200ms);
  }
  out.stop = true;
  session.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_PasteboardChangeToFormatList)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
