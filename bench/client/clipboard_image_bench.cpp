// Clipboard image conversion of a 1920 x 1080 image both ways, side by side with libspng doing
// only the PNG part (encode of the same RGBA pixels, decode to RGBA8): the difference is our
// DIB reading/writing and pixel reordering. The picture is a gradient with noise, so that the
// PNG is neither trivial nor incompressible.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdlib>
#include <random>

#include "client/src/clipboard_image.hpp"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

base::Bytes bgra_pixels() {
  base::Bytes px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / kW);
      p[1] = static_cast<std::uint8_t>(y * 255 / kH);
      p[2] = static_cast<std::uint8_t>((x + y) / 12 + (rng() & 7));
      p[3] = 255;
    }
  return px;
}

base::Bytes dib_1080p() {
  base::Bytes d;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(40);
  put32(kW);
  put32(static_cast<std::uint32_t>(-static_cast<std::int32_t>(kH)));
  put32(1 | 32u << 16);
  put32(0);
  put32(kW * kH * 4);
  for (int i = 0; i < 4; ++i) put32(0);
  auto px = bgra_pixels();
  d.insert(d.end(), px.begin(), px.end());
  return d;
}

// libspng alone; `fast`: the settings our conversion uses (Sub filter, deflate level 1),
// otherwise libspng's defaults.
base::Bytes spng_encode(const base::Bytes& rgba, bool fast) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (fast) {
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  }
  spng_ihdr ihdr{};
  ihdr.width = kW;
  ihdr.height = kH;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  base::Bytes out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

void BM_DibToPng1080p(benchmark::State& state) {
  const auto dib = dib_1080p();
  for (auto _ : state) benchmark::DoNotOptimize(kx_rdp::clipboard::dib_to_png(dib));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_DibToPng1080p)->Unit(benchmark::kMillisecond);

void BM_SpngEncodeOnly1080p(benchmark::State& state) {
  const auto rgba = bgra_pixels();
  for (auto _ : state) benchmark::DoNotOptimize(spng_encode(rgba, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
// 1: the same settings as ours; 0: libspng's defaults.
BENCHMARK(BM_SpngEncodeOnly1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_PngToDib1080p(benchmark::State& state) {
  const auto png = *kx_rdp::clipboard::dib_to_png(dib_1080p());
  for (auto _ : state) benchmark::DoNotOptimize(kx_rdp::clipboard::png_to_dib(png));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_PngToDib1080p)->Unit(benchmark::kMillisecond);

void BM_SpngDecodeOnly1080p(benchmark::State& state) {
  const auto png = *kx_rdp::clipboard::dib_to_png(dib_1080p());
  base::Bytes out(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_SpngDecodeOnly1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
