// Dynamic-channel output as the session sends it: encode_dvc_messages cuts one message into
// DRDYNVC data PDUs, then the static-channel framing wraps them in CHANNEL_PDU_HEADER, MCS Send
// Data Indication, X.224 and TPKT into one reused buffer; once with fresh buffers per message
// and once through a DvcEncoder that keeps them. A replaced global operator new counts
// allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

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

void BM_DvcEncodeAndFrame(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  base::Bytes payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::unique_ptr<rdp::Encodable>> msgs;
  msgs.push_back(std::make_unique<rdp::RawEncodable>("Payload", payload));
  base::Bytes out;
  out.reserve(n + n / 8 + 4096);
  std::size_t allocs = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load(std::memory_order_relaxed);
    auto svc = rdp::drdynvc::encode_dvc_messages(7, msgs, rdp::core::kChannelFlagShowProtocol);
    out.clear();
    base::ByteWriter w(out);
    auto st = rdp::core::encode_svc_messages(*svc, 1002, 1004, true, w);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["wire_bytes"] = benchmark::Counter(static_cast<double>(out.size()));
}
BENCHMARK(BM_DvcEncodeAndFrame)->Arg(20 * 1024)->Arg(100 * 1024)->Arg(500 * 1024);

// The same through a DvcEncoder kept across messages, as a steady stream is sent: after the
// first message nothing is allocated.
void BM_DvcEncodeAndFrameReused(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  base::Bytes payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::unique_ptr<rdp::Encodable>> msgs;
  msgs.push_back(std::make_unique<rdp::RawEncodable>("Payload", payload));
  base::Bytes out;
  out.reserve(n + n / 8 + 4096);
  rdp::drdynvc::DvcEncoder encoder;
  {
    // Warm-up: the first message sizes the buffers.
    auto svc = encoder.encode(7, msgs, rdp::core::kChannelFlagShowProtocol);
    base::ByteWriter w(out);
    (void)rdp::core::encode_svc_messages(*svc, 1002, 1004, true, w);
  }
  std::size_t allocs = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load(std::memory_order_relaxed);
    auto svc = encoder.encode(7, msgs, rdp::core::kChannelFlagShowProtocol);
    out.clear();
    base::ByteWriter w(out);
    auto st = rdp::core::encode_svc_messages(*svc, 1002, 1004, true, w);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["wire_bytes"] = benchmark::Counter(static_cast<double>(out.size()));
}
BENCHMARK(BM_DvcEncodeAndFrameReused)->Arg(20 * 1024)->Arg(100 * 1024)->Arg(500 * 1024);

}  // namespace

BENCHMARK_MAIN();
