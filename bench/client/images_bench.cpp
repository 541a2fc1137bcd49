// The client's "frame" images on the 1080p frames of KX_BENCH_FRAMES (default:
// ../shared/bench-frames/ beside the repository), as RGBA: our PNG writer (Sub filter on
// every row, ISA-L deflate level 1) beside libspng at compression level 1 with the Sub filter,
// lossless WebP with default parameters, and a 64×64 / 256×256 dirty rectangle through crop,
// PNG, base64 and the event line. Sizes are reported as counters.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/src/gfx.hpp"
#include "client/src/h264nal.hpp"
#include "client/src/png.hpp"
#include "client/src/protocol.hpp"
#include "common/base/base64.hpp"
#include "common/rdp/egfx/avc.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace {

struct Frame {
  std::string name;
  kx_rdp::png::DesktopImage img;
};

std::vector<Frame>& frames() {
  static std::vector<Frame> f;
  return f;
}

bool load_png(const std::filesystem::path& path, Frame& out) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, fp);
  spng_ihdr ihdr{};
  size_t size = 0;
  bool ok =
      spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  base::Bytes rgba(size);
  ok = ok && spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  spng_ctx_free(ctx);
  std::fclose(fp);
  if (!ok) return false;
  out.name = path.stem().string();
  out.img.width = static_cast<std::uint16_t>(ihdr.width);
  out.img.height = static_cast<std::uint16_t>(ihdr.height);
  out.img.data = std::move(rgba);
  return true;
}

// libspng: RGBA8, Sub filter only, compression level 1.
size_t spng_encode(const Frame& f) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = f.img.width;
  ihdr.height = f.img.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, f.img.data.data(), f.img.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  std::free(buf);
  spng_ctx_free(ctx);
  return len;
}

void BM_OurPng(benchmark::State& s, const Frame* f) {
  size_t size = 0;
  for (auto _ : s) {
    auto png = kx_rdp::png::encode_png(f->img.width, f->img.height, f->img.data);
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  s.counters["bytes"] = static_cast<double>(size);
}

void BM_SpngLevel1Sub(benchmark::State& s, const Frame* f) {
  size_t size = 0;
  for (auto _ : s) size = spng_encode(*f);
  s.counters["bytes"] = static_cast<double>(size);
}

void BM_OurWebp(benchmark::State& s, const Frame* f) {
  size_t size = 0;
  for (auto _ : s) {
    auto t = kx_rdp::png::rect_image_base64(f->img, 0, 0, f->img.width, f->img.height, true);
    size = t->size() / 4 * 3;
  }
  s.counters["bytes"] = static_cast<double>(size);
}

// What `cwebp -lossless` calls: the library's advanced API with lossless config defaults.
void BM_LibwebpLossless(benchmark::State& s, const Frame* f) {
  size_t size = 0;
  for (auto _ : s) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = f->img.width;
    pic.height = f->img.height;
    WebPPictureImportRGBA(&pic, f->img.data.data(), f->img.width * 4);
    WebPMemoryWriter w;
    WebPMemoryWriterInit(&w);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &w;
    WebPEncode(&config, &pic);
    size = w.size;
    WebPMemoryWriterClear(&w);
    WebPPictureFree(&pic);
  }
  s.counters["bytes"] = static_cast<double>(size);
}

// Crop + PNG + base64 + the "frame" event line written (to /dev/null).
void BM_DirtyRectToEventLine(benchmark::State& s, const Frame* f, int side) {
  for (auto _ : s) {
    auto t = kx_rdp::png::rect_image_base64(f->img, 100, 100, static_cast<std::uint16_t>(side),
                                            static_cast<std::uint16_t>(side), false);
    kx_rdp::protocol::emit(kx_rdp::protocol::Event{kx_rdp::protocol::Event::Frame{
        100, 100, static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side),
        kx_rdp::protocol::FrameFormat::Png, std::move(*t)}});
  }
}

// One H.264 access unit (the worked-example SPS, a PPS and a 30 KB IDR slice of noise) to the
// "h264" event line: key-frame test, codec string, SPS rewrite, base64, line written. Each
// iteration is timed alone, so the p50/p99 statistics are per unit.
void BM_H264UnitToEventLine(benchmark::State& s) {
  base::Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x02,
                    0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
  std::uint32_t x = 1;
  for (int i = 0; i < 30000; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    au.push_back(static_cast<std::uint8_t>(x | 0x10));  // no start codes inside
  }
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool key = kx_rdp::h264nal::is_keyframe(au);
    auto codec = kx_rdp::h264nal::codec_string(au);
    auto data = kx_rdp::h264vui::fast_output(au);
    kx_rdp::protocol::emit(kx_rdp::protocol::Event{kx_rdp::protocol::Event::H264{
        key, codec ? *codec : std::string(), base::base64_encode(data)}});
    s.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// The same unit through the whole pass-through: one graphics pipeline message (Start Frame,
// an AVC420 wire-to-surface command, End Frame) into GatedGfx, the captured unit out of the link
// and into its event line, and the browser's acknowledgement releasing the frame's reply.
void BM_H264PipelineToEventLine(benchmark::State& s) {
  base::Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x02,
                    0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
  std::uint32_t x = 1;
  for (int i = 0; i < 30000; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    au.push_back(static_cast<std::uint8_t>(x | 0x10));
  }
  namespace egfx = rdp::egfx;
  auto link = std::make_shared<kx_rdp::gfx::H264Link>(1920, 1080);
  kx_rdp::gfx::GatedGfx gfx(link, false);
  (void)gfx.start(1);
  auto pdus = [](std::initializer_list<egfx::Pdu> list) {
    base::Bytes all;
    for (const auto& p : list) {
      auto b = egfx::encode_pdu(p);
      all.insert(all.end(), b->begin(), b->end());
    }
    return egfx::wrap_segmented(all);
  };
  (void)gfx.process(1,
                    pdus({egfx::ResetGraphics{1920, 1080, {{0, 0, 1919, 1079, 1}}},
                          egfx::CreateSurface{1, 1920, 1080, egfx::GFX_PIXEL_FORMAT_XRGB_8888}}));
  auto bitmap = egfx::encode_avc420_stream({{{0, 0, 1920, 1080}}, {{22, false, 100}}}, au);
  std::uint32_t frame = 0;
  for (auto _ : s) {
    ++frame;
    base::Bytes msg = pdus({egfx::StartFrame{0, frame},
                            egfx::WireToSurface1{1,
                                                 egfx::RDPGFX_CODECID_AVC420,
                                                 egfx::GFX_PIXEL_FORMAT_XRGB_8888,
                                                 {0, 0, 1920, 1080},
                                                 *bitmap},
                            egfx::EndFrame{frame}});
    const auto t0 = std::chrono::steady_clock::now();
    (void)gfx.process(1, msg);
    for (auto& unit : link->drain()) {
      (void)link->is_hevc(unit);
      const bool key = kx_rdp::h264nal::is_keyframe(unit);
      auto codec = kx_rdp::h264nal::codec_string(unit);
      auto data = kx_rdp::h264vui::fast_output(unit);
      kx_rdp::protocol::emit(kx_rdp::protocol::Event{kx_rdp::protocol::Event::H264{
          key, codec ? *codec : std::string(), base::base64_encode(data)}});
    }
    (void)gfx.browser_ack();
    s.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> c = v;
  std::sort(c.begin(), c.end());
  return c[static_cast<size_t>(p * static_cast<double>(c.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KX_BENCH_FRAMES");
  const std::filesystem::path dir =
      env && *env ? std::filesystem::path(env)
                  : std::filesystem::path(KX_SOURCE_DIR) / ".." / "shared" / "bench-frames";
  std::vector<std::filesystem::path> pngs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".png") pngs.push_back(e.path());
  std::sort(pngs.begin(), pngs.end());
  for (const auto& p : pngs) {
    Frame f;
    if (load_png(p, f)) frames().push_back(std::move(f));
  }
  if (frames().empty()) {
    std::fprintf(stderr, "no PNG frames in %s (set KX_BENCH_FRAMES)\n", dir.c_str());
    return 1;
  }
  // Our files must stay standard PNGs: each frame decodes with libspng to its own pixels.
  for (const Frame& f : frames()) {
    auto png = kx_rdp::png::encode_png(f.img.width, f.img.height, f.img.data);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png->data(), png->size());
    base::Bytes back(f.img.data.size());
    const bool ok = spng_decode_image(ctx, back.data(), back.size(), SPNG_FMT_RGBA8, 0) == 0 &&
                    back == f.img.data;
    spng_ctx_free(ctx);
    std::fprintf(stderr, "%s: our PNG %s with libspng\n", f.name.c_str(),
                 ok ? "decodes exactly" : "DOES NOT DECODE");
    if (!ok) return 1;
  }
  FILE* null = std::fopen("/dev/null", "w");
  kx_rdp::protocol::set_output_fd(fileno(null));
  for (const Frame& f : frames()) {
    const Frame* fp = &f;
    benchmark::RegisterBenchmark(("OurPng/" + f.name).c_str(), BM_OurPng, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("SpngLevel1Sub/" + f.name).c_str(), BM_SpngLevel1Sub, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("OurWebpLossless/" + f.name).c_str(), BM_OurWebp, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LibwebpLossless/" + f.name).c_str(), BM_LibwebpLossless, fp)
        ->Unit(benchmark::kMillisecond);
    for (int side : {64, 256})
      benchmark::RegisterBenchmark(
          ("DirtyRectToEventLine/" + std::to_string(side) + "/" + f.name).c_str(),
          BM_DirtyRectToEventLine, fp, side)
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("H264UnitToEventLine", BM_H264UnitToEventLine)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(2000)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("H264PipelineToEventLine", BM_H264PipelineToEventLine)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(2000)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.5); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
