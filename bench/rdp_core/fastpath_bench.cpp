// Fast-path throughput: fragmenting a 1920x1080 32-bit frame (8,294,400 bytes) into fast-path
// PDUs in a reused buffer, and decoding fast-path input PDUs. A replaced global operator new
// counts allocations so the encoder's "no allocation after warm-up" shows in the counters.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/share_data.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};

// Out of line so the compiler pairs the replaced operators with each other, not with malloc.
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

using namespace rdp::core;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 4;

base::Bytes frame() {
  base::Bytes b(kFrameBytes);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  return b;
}

// All fragments of the frame written back to back into one reused buffer.
void BM_FastPathOutputFragmentsBackToBack(benchmark::State& state) {
  const base::Bytes payload = frame();
  base::Bytes out(fastpath_fragments_size(payload.size()));
  (void)encode_fastpath_fragments(0x4, payload, out);  // warm-up
  const std::size_t probe = g_allocations.load();
  for (int i = 0; i < 10; ++i)
    benchmark::DoNotOptimize(encode_fastpath_fragments(0x4, payload, out));
  state.counters["allocs_per_10_frames"] = static_cast<double>(g_allocations.load() - probe);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto n = encode_fastpath_fragments(0x4, payload, out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  const std::size_t allocs = g_allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["allocations"] = static_cast<double>(allocs);
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["fragments"] = static_cast<double>(
      (payload.size() + kFastPathMaxFragmentPayload - 1) / kFastPathMaxFragmentPayload);
}
BENCHMARK(BM_FastPathOutputFragmentsBackToBack)->Unit(benchmark::kMillisecond);

// One fragment at a time into a 16,380-byte buffer, as the session loop writes them.
void BM_FastPathOutputFragmenter(benchmark::State& state) {
  const base::Bytes payload = frame();
  base::Bytes buf(kFastPathMaxFragmentPayload + kFastPathMaxFragmentHeader);
  std::size_t sink = 0;
  {
    FastPathFragmenter warm(0x4, payload);
    while (auto n = warm.next(buf)) sink += *n;
  }
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    FastPathFragmenter f(0x4, payload);
    while (auto n = f.next(buf)) {
      sink += *n;
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(sink);
  const std::size_t allocs = g_allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["allocations"] = static_cast<double>(allocs);
}
BENCHMARK(BM_FastPathOutputFragmenter)->Unit(benchmark::kMillisecond);

// A PDU of `events` mixed events (keys, moves, wheel, unicode, sync), decoded into a reused vector.
void BM_FastPathInputDecode(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<FastPathInputEvent> events;
  for (std::size_t i = 0; i < count; ++i) {
    switch (i % 5) {
      case 0:
        events.emplace_back(FastPathScancodeEvent{static_cast<std::uint8_t>(i & 1), 0x1E});
        break;
      case 1:
        events.emplace_back(FastPathMouseEvent{kPtrFlagsMove, static_cast<std::uint16_t>(i), 200});
        break;
      case 2:
        events.emplace_back(FastPathMouseEvent{wheel_flags(-120), 10, 20});
        break;
      case 3:
        events.emplace_back(FastPathUnicodeEvent{0, 0x20AC});
        break;
      default:
        events.emplace_back(FastPathRelativeMouseEvent{0, -3, 4});
        break;
    }
  }
  auto pdu = encode_fastpath_input(events);
  if (!pdu) {
    state.SkipWithError("encode failed");
    return;
  }
  std::vector<FastPathInputEvent> out;
  (void)decode_fastpath_input_into(*pdu, out);
  // Allocations of 1,000 decodes after warm-up, outside the harness's own bookkeeping.
  const std::size_t probe = g_allocations.load();
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(decode_fastpath_input_into(*pdu, out));
  state.counters["allocs_per_1000_pdus"] = static_cast<double>(g_allocations.load() - probe);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto st = decode_fastpath_input_into(*pdu, out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_FastPathInputDecode)->Arg(1)->Arg(15)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
