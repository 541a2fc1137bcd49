// A 100 MB file copied on our own kx-rdpd (x11 stand-in on Xvfb; xclip owns the CLIPBOARD as
// text/uri-list) and downloaded by the kx-rdp binary over loopback into its staging folder,
// timed from the copy to the "clipboardfiles" event; counters: MB/s and the client's peak
// resident size. BM_LocalFileCopyReference copies the same file on the same disk for scale.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/client/peer_harness.hpp"

namespace {

using namespace kx_rdp_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::size_t kSize = 100'000'000;

long peak_rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void make_file(const fs::path& p) {
  std::mt19937 rng(11);
  std::string s(kSize, '\0');
  for (auto& c : s) c = char(rng());
  std::ofstream(p, std::ios::binary) << s;
}

void BM_FileDownloadThroughOwnServer(benchmark::State& state) {
  if (!on_path("Xvfb") || !on_path("xclip")) {
    state.SkipWithError("Xvfb or xclip missing");
    return;
  }
  TempDir server_home, client_home;
  Xvfb xvfb("1024x768x24");
  const std::string token = "kx-token-0123456789abcdefghijklmnopqrstuvwxyz";
  fs::create_directories(server_home.path + "/certs");
  std::ofstream(server_home.path + "/certs/velmora-token") << token;
  chmod((server_home.path + "/certs/velmora-token").c_str(), 0600);
  int port = free_port();
  Process server({KX_RDPD_BINARY, "--token-only", "--cert-dir", server_home.path + "/certs",
                  "--username", "kxuser", "--bind", "127.0.0.1:" + std::to_string(port),
                  "--audit-file", server_home.path + "/audit.json"},
                 {{"HOME", server_home.path},
                  {"QUORIX_PLATFORM", "x11"},
                  {"DISPLAY", xvfb.name()},
                  {"TMPDIR", server_home.path}});
  for (int i = 0; i < 400; ++i) {
    if (read_file(server_home.path + "/Library/Logs/quorix.log").find("quorix listening") !=
        std::string::npos)
      break;
    std::this_thread::sleep_for(25ms);
  }
  const fs::path src = server_home.path + "/big.bin";
  make_file(src);
  const std::string uris = server_home.path + "/uris";
  std::ofstream(uris, std::ios::binary) << "file://" << src.string() << "\r\n";
  Client c(KX_RDP_BINARY, {{"HOME", client_home.path}});
  c.send(connect_line(port, "kxuser", token, 800, 600));
  if (!c.wait_event("\"connected\"", 20s)) {
    state.SkipWithError("no connection");
    return;
  }
  long before = peak_rss_kib(c.pid());
  std::unique_ptr<Process> owner;
  for (auto _ : state) {
    owner.reset();
    owner = std::make_unique<Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                 "text/uri-list", "-i", uris},
        std::map<std::string, std::string>{{"DISPLAY", xvfb.name()}});
    auto e = c.wait_event(R"("event":"clipboardfiles")", 120s);
    if (!e) {
      state.SkipWithError("no clipboardfiles event");
      break;
    }
    state.PauseTiming();
    auto paths = nlohmann::json::parse(*e).at("paths").get<std::vector<std::string>>();
    if (paths.size() != 1 || fs::file_size(paths[0]) != kSize) state.SkipWithError("wrong file");
    for (auto& p : paths) fs::remove(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  state.counters["client_peak_rss_MiB"] = double(peak_rss_kib(c.pid())) / 1024.0;
  state.counters["client_rss_at_connect_MiB"] = double(before) / 1024.0;
  c.send(R"({"cmd":"quit"})");
  c.wait_exit(10s);
}
BENCHMARK(BM_FileDownloadThroughOwnServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_LocalFileCopyReference(benchmark::State& state) {
  TempDir dir;
  const fs::path src = dir.path + "/big.bin";
  make_file(src);
  for (auto _ : state) {
    fs::copy_file(src, dir.path + "/copy.bin", fs::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_LocalFileCopyReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
