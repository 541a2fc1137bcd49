// Picture quality and bytes on the wire for a still text desktop: a 1280×800 Xvfb filled by an
// xterm full of coloured `ls` listings, served by our kx-rdpd (x11 platform) and by
// freerdp-shadow-cli on an identical Xvfb, each to the same xfreerdp (default /gfx:avc420) on
// an Xvfb of its own. Nothing changes on the server's display after the client connects; at
// fixed times after the client started, its window is grabbed and compared with the server's
// display (PSNR over R, G, B), and the bytes the server's sockets sent so far are read from the
// kernel's counters.
//
// Environment:
//   KX_TQ_CLIENT      xfreerdp codec options, space separated (default "/gfx:avc420")
//   KX_TQ_SECONDS     when the picture is judged, seconds after the client started (default 8)
//   KX_TQ_SERVER_ENV  extra NAME=VALUE pairs (space separated) for kx-rdpd
//   KX_TQ_SERVER_ARGS extra kx-rdpd arguments (space separated)
//   KX_TQ_COMMAND     the shell command the xterm runs instead of the listings
//   KX_TQ_LIGHT       set: the xterm draws dark text on white instead of light on black
//   KX_TQ_DUMP        a directory: the server's and the client's pictures at KX_TQ_SECONDS are
//                     written there as PPM files with the server's log, and the byte count
//                     every 100 ms goes to stderr
// Counters: psnr_db (at KX_TQ_SECONDS), psnr_2s_db, psnr_4s_db, bytes_per_s (everything the
// server sent up to KX_TQ_SECONDS, divided by it), idle_bytes_per_s (what it sent over the
// following 4 s of still screen), bytes (total at KX_TQ_SECONDS); for kx-rdpd also
// h264_bytes_per_s: the H.264 bitstream it shipped up to KX_TQ_SECONDS (from its own log of
// shipped frames), divided by it. The rest of its bytes is mostly the desktop's first frame,
// which goes out on the bitmap path before the client's graphics channel is open. The reported time
// (manual) is KX_TQ_SECONDS.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/peer_session.hpp"

namespace {

namespace pr = kxtest::peer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 800;

std::string client_options() {
  const char* v = std::getenv("KX_TQ_CLIENT");
  return v && *v ? v : "/gfx:avc420";
}

double judge_seconds() {
  const char* v = std::getenv("KX_TQ_SECONDS");
  const double s = v ? std::atof(v) : 8.0;
  return s >= 2 ? s : 8.0;
}

// PSNR over the three colour channels; 99 when equal, 0 when a picture is missing.
double psnr(const std::optional<pr::RgbImage>& want, const std::optional<pr::RgbImage>& got) {
  if (!want || !got || got->px.size() != want->px.size()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < want->px.size(); ++i)
    for (int s = 0; s < 24; s += 8) {
      const double d = double((want->px[i] >> s) & 0xFF) - double((got->px[i] >> s) & 0xFF);
      se += d * d;
    }
  const double mse = se / (double(want->px.size()) * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string shell_command() {
  const char* v = std::getenv("KX_TQ_COMMAND");
  return v && *v
             ? v
             : "cd /usr; for d in lib/x86_64-linux-gnu bin share; do LC_ALL=C ls --color=always "
               "-C -w 213 $d | tail -n 20; done; exec cat";
}

// The H.264 bytes kx-rdpd shipped, from the payload_bytes fields of its "EGFX shipped" lines.
std::uint64_t shipped_h264_bytes(const std::string& log) {
  std::uint64_t sum = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("EGFX shipped") == std::string::npos) continue;
    const auto at = line.find("payload_bytes=");
    if (at != std::string::npos) sum += std::strtoull(line.c_str() + at + 14, nullptr, 10);
  }
  return sum;
}

void write_ppm(const std::optional<pr::RgbImage>& img, const std::string& path) {
  if (!img) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
  for (auto px : img->px) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16),
                                  static_cast<unsigned char>(px >> 8),
                                  static_cast<unsigned char>(px)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

// The desktop: a black root window and an xterm over all of it (213 × 61 cells of the 6 × 13
// "fixed" font), filled with coloured column listings (symbolic links, executables,
// directories, plain files), kept open by `cat`.
bool text_desktop(kxbench::PeerSession& s) {
  const bool light = std::getenv("KX_TQ_LIGHT") != nullptr;
  if (!s.start_display(kWidth, kHeight)) return false;
  Window root = DefaultRootWindow(s.server_dpy);
  XSetWindowBackground(s.server_dpy, root, 0x000000);
  XClearWindow(s.server_dpy, root);
  XSync(s.server_dpy, False);
  pr::xdotool(s.server_x->display(), "mousemove 0 0");
  s.run_on_server_display(
      {"xterm", "-geometry", "213x61+0+0", "-title", "kxtext", "-bg", light ? "white" : "black",
       "-fg", light ? "black" : "grey90", "-bw", "0", "+sb", "-e", "sh", "-c", shell_command()},
      "xterm");
  if (!pr::find_window(s.server_x->display(), "kxtext", 10s))
    return s.fail("the xterm did not open");
  std::this_thread::sleep_for(1s);  // the listing has been drawn
  return true;
}

void measure(benchmark::State& state, bool ours) {
  kxbench::PeerSession s;
  const auto opts = kxbench::split_words(client_options().c_str());
  // Shipped frames are logged with their sizes at the trace level.
  kxbench::Env env{{"QUORIX_LOG", "info,quorix::h264=trace"}};
  for (auto& kv : kxbench::split_env(std::getenv("KX_TQ_SERVER_ENV"))) env.push_back(kv);
  const bool ok =
      text_desktop(s) &&
      s.start_server(ours, opts, env, kxbench::split_words(std::getenv("KX_TQ_SERVER_ARGS"))) &&
      s.start_client(1600, 1000, opts);
  if (!ok) {
    state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double judge = judge_seconds();
  kxbench::SentBytes sent(s.port);
  const auto at = [&](double secs) {
    return s.client_started +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  };
  // Samples the socket counters every 100 ms until `until`.
  const char* dump = std::getenv("KX_TQ_DUMP");
  const auto follow = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const auto n = sent.sample();
      if (dump)
        std::fprintf(stderr, "%s %.1f s %llu bytes\n", ours ? "ours" : "reference",
                     std::chrono::duration<double>(Clock::now() - s.client_started).count(),
                     static_cast<unsigned long long>(n));
      std::this_thread::sleep_for(100ms);
    }
    return sent.sample();
  };
  for (auto _ : state) {
    follow(at(2));
    const double p2 = psnr(s.server_picture(), s.client_picture());
    follow(at(4));
    const double p4 = psnr(s.server_picture(), s.client_picture());
    const std::uint64_t bytes = follow(at(judge));
    const std::uint64_t h264 = ours ? shipped_h264_bytes(s.server_log()) : 0;
    const auto want = s.server_picture(), got = s.client_picture();
    const double p = psnr(want, got);
    if (dump) {
      const std::string who = ours ? "ours" : "reference";
      write_ppm(want, std::string(dump) + "/" + who + "-server.ppm");
      write_ppm(got, std::string(dump) + "/" + who + "-client.ppm");
      std::ofstream(std::string(dump) + "/" + who + "-server.log") << s.server_log();
    }
    const std::uint64_t later = follow(at(judge + 4));
    state.SetIterationTime(judge);
    state.counters["psnr_db"] = p;
    state.counters["psnr_2s_db"] = p2;
    state.counters["psnr_4s_db"] = p4;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_s"] = static_cast<double>(bytes) / judge;
    state.counters["idle_bytes_per_s"] = static_cast<double>(later - bytes) / 4.0;
    if (ours) state.counters["h264_bytes_per_s"] = static_cast<double>(h264) / judge;
  }
  if (!s.client->running()) state.SkipWithError("the client exited");
  state.SetLabel(client_options());
}

}  // namespace

int main(int argc, char** argv) {
  if (!kxbench::tools_installed(
          {"Xvfb", "xfreerdp", "freerdp-shadow-cli", "xdotool", "xterm", "ss"}))
    return 1;
  benchmark::RegisterBenchmark("TextStill/kx-rdpd", measure, true)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("TextStill/freerdp-shadow-cli", measure, false)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
