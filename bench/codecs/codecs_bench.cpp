// Surface-command encoders side by side with the reference libraries, on every PNG of the
// folder named by KX_BENCH_FRAMES (default: ../shared/bench-frames/ beside the repository):
//   NSCodec (colour loss level 3, no subsampling) against libfreerdp2's nsc_compose_message;
//   RemoteFX (RLGR3, quantisation 6,6,6,6,7,7,8,8,8,9) against rfx_encode_message, on one core
//   (the whole process pinned to one CPU, our pool without helpers) and on all cores;
//   QOI against libqoi's qoi_encode, and QOIZ (QOI + zstd level 3 with long-distance matching).
// Counters: bytes of output and, for the lossy codecs, PSNR of libfreerdp2's decoding of it.
// Frames are decoded and swizzled to BGRA before any timing.
#define QOI_IMPLEMENTATION
#include <benchmark/benchmark.h>
#include <qoi.h>
#include <sched.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/codecs/nscodec.hpp"
#include "common/codecs/qoi.hpp"
#include "common/codecs/rfx.hpp"
#include "tests/support/freerdp_codecs.hpp"
#include "tests/support/test_images.hpp"

namespace {

struct Frame {
  std::string name;
  test_images::Image img;
  std::vector<std::uint8_t> rgb;  // for libqoi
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
  std::size_t size = 0;
  bool ok =
      spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  std::vector<std::uint8_t> rgba(size);
  ok = ok && spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  spng_ctx_free(ctx);
  std::fclose(fp);
  if (!ok) return false;
  out.name = path.stem().string();
  out.img = test_images::Image{ihdr.width, ihdr.height, static_cast<std::size_t>(ihdr.width) * 4,
                               std::move(rgba)};
  for (std::size_t i = 0; i < out.img.bgra.size(); i += 4) {
    std::uint8_t* p = out.img.bgra.data() + i;
    out.rgb.insert(out.rgb.end(), {p[0], p[1], p[2]});
    std::swap(p[0], p[2]);
  }
  return true;
}

codecs::PixelView view_of(const Frame& f) {
  return codecs::PixelView{f.img.bgra.data(), f.img.width, f.img.height, f.img.stride,
                           codecs::kBgra};
}

// Pins the calling process's new threads (and this one) to one CPU for the scope.
class OneCpu {
 public:
  OneCpu() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~OneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

double decoded_psnr_rfx(std::span<const std::uint8_t> msg, const Frame& f) {
  freerdp_ref::RfxDecoder dec;
  std::vector<std::uint8_t> got;
  if (!dec.decode(msg, f.img.width, f.img.height, got)) return 0;
  return test_images::psnr(f.img.bgra.data(), f.img.stride, got.data(), f.img.width * 4,
                           f.img.width, f.img.height);
}

double decoded_psnr_nsc(std::span<const std::uint8_t> data, const Frame& f) {
  std::vector<std::uint8_t> got;
  if (!freerdp_ref::nsc_decode(data, f.img.width, f.img.height, got)) return 0;
  return test_images::psnr(f.img.bgra.data(), f.img.stride, got.data(), f.img.width * 4,
                           f.img.width, f.img.height);
}

void nsc_ours(benchmark::State& state, const Frame* f) {
  codecs::NsCodecEncoder enc(3);
  codecs::OutputBuffer out;
  for (auto _ : state) {
    if (!enc.encode(view_of(*f), out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["psnr"] = decoded_psnr_nsc(out.bytes(), *f);
}

void nsc_ref(benchmark::State& state, const Frame* f) {
  freerdp_ref::NscEncoder enc(f->img.width, f->img.height, 3);
  std::span<const std::uint8_t> out;
  for (auto _ : state) {
    out = enc.encode(f->img.bgra.data(), f->img.width, f->img.height, f->img.stride);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["psnr"] = decoded_psnr_nsc(std::vector<std::uint8_t>(out.begin(), out.end()), *f);
}

void rfx_ours(benchmark::State& state, const Frame* f, bool all_cores) {
  std::unique_ptr<OneCpu> pin;
  std::unique_ptr<codecs::TilePool> local;
  codecs::TilePool* pool = &codecs::TilePool::shared();
  if (!all_cores) {
    pin = std::make_unique<OneCpu>();
    local = std::make_unique<codecs::TilePool>(0);
    pool = local.get();
  }
  codecs::RfxEncoder enc(codecs::RlgrMode::rlgr3, static_cast<std::uint16_t>(f->img.width),
                         static_cast<std::uint16_t>(f->img.height), pool);
  codecs::OutputBuffer out;
  for (auto _ : state) {
    if (!enc.encode(view_of(*f), out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  pin.reset();
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["psnr"] = decoded_psnr_rfx(out.bytes(), *f);
}

void rfx_ref(benchmark::State& state, const Frame* f, bool all_cores) {
  std::unique_ptr<OneCpu> pin;
  if (!all_cores) pin = std::make_unique<OneCpu>();
  // Made after pinning, so the threads of its pool share the one CPU.
  auto enc = std::make_unique<freerdp_ref::RfxEncoder>(f->img.width, f->img.height);
  for (auto _ : state) {
    RFX_MESSAGE* m =
        enc->encode_message(f->img.bgra.data(), f->img.width, f->img.height, f->img.stride);
    state.PauseTiming();
    benchmark::DoNotOptimize(enc->write(m).data());
    state.ResumeTiming();
  }
  enc.reset();
  // A fresh context writes its header messages, as ours does with every frame.
  freerdp_ref::RfxEncoder fresh(f->img.width, f->img.height);
  const auto bytes = fresh.encode(f->img.bgra.data(), f->img.width, f->img.height, f->img.stride);
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  pin.reset();
  state.counters["bytes"] = static_cast<double>(copy.size());
  state.counters["psnr"] = decoded_psnr_rfx(copy, *f);
}

void qoi_ours(benchmark::State& state, const Frame* f) {
  codecs::OutputBuffer out;
  for (auto _ : state) {
    if (!codecs::qoi_encode(view_of(*f), out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void qoi_ref(benchmark::State& state, const Frame* f) {
  qoi_desc desc{f->img.width, f->img.height, 3, QOI_SRGB};
  int len = 0;
  for (auto _ : state) {
    void* p = qoi_encode(f->rgb.data(), &desc, &len);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.counters["bytes"] = len;
}

// One connection's stream: the first payload of the frame, then the same frame again and
// again (what a static desktop costs once the stream has seen it).
void qoiz_ours(benchmark::State& state, const Frame* f) {
  auto enc = codecs::QoizEncoder::create();
  if (!enc.ok()) {
    state.SkipWithError("zstd context");
    return;
  }
  codecs::OutputBuffer out;
  (void)(*enc)->encode(view_of(*f), out);
  const double first = static_cast<double>(out.size());
  for (auto _ : state) {
    if (!(*enc)->encode(view_of(*f), out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["first_bytes"] = first;
  state.counters["repeat_bytes"] = static_cast<double>(out.size());
}

// A fresh stream per frame: the cost and size of a frame the stream has not seen.
void qoiz_fresh(benchmark::State& state, const Frame* f) {
  codecs::OutputBuffer out;
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = codecs::QoizEncoder::create();
    state.ResumeTiming();
    if (!enc.ok() || !(*enc)->encode(view_of(*f), out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KX_BENCH_FRAMES");
  const std::filesystem::path dir =
      env && *env ? std::filesystem::path(env)
                  : std::filesystem::path(KX_SOURCE_DIR) / ".." / "shared" / "bench-frames";
  std::vector<std::filesystem::path> pngs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".png") pngs.push_back(e.path());
  }
  std::sort(pngs.begin(), pngs.end());
  for (const auto& p : pngs) {
    Frame f;
    if (load_png(p, f))
      frames().push_back(std::move(f));
    else
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
  }
  if (frames().empty()) {
    std::fprintf(stderr, "no PNG frames in %s (set KX_BENCH_FRAMES)\n", dir.c_str());
    return 1;
  }
  for (const Frame& f : frames()) {
    const Frame* fp = &f;
    const std::string n = f.name;
    benchmark::RegisterBenchmark(("nscodec/ours/" + n).c_str(), nsc_ours, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("nscodec/freerdp/" + n).c_str(), nsc_ref, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("remotefx_1core/ours/" + n).c_str(), rfx_ours, fp, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("remotefx_1core/freerdp/" + n).c_str(), rfx_ref, fp, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("remotefx_allcores/ours/" + n).c_str(), rfx_ours, fp, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("remotefx_allcores/freerdp/" + n).c_str(), rfx_ref, fp, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("qoi/ours/" + n).c_str(), qoi_ours, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("qoi/libqoi/" + n).c_str(), qoi_ref, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("qoiz/ours_stream/" + n).c_str(), qoiz_ours, fp)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("qoiz/ours_fresh/" + n).c_str(), qoiz_fresh, fp)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
