// Dynamic-channel output as the session sends it: encode_dvc_messages cuts one message into
// DRDYNVC data PDUs, then the static-channel framing wraps them in CHANNEL_PDU_HEADER, MCS Send
// Data Indication, X.224 and TPKT into one reused buffer; once with fresh buffers per message
// and once through a DvcEncoder that keeps them. The graphics path as the server runs it: the
// shipping thread cuts each frame's PDUs into a list, hands it to the session in an Egfx event,
// and the session frames and writes it; once with a fresh list per frame and once with lists
// the session gives back to the pipeline. A replaced global operator new counts allocations per
// message, for the encoding step and the session's framing step apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/server_event.hpp"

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

// Frame sizes of a moving picture: key frame, then P-frames of varying size, so the number of
// PDUs per frame goes up and down.
constexpr std::size_t kFrameSizes[] = {60 * 1024, 3 * 1024, 9 * 1024,  700,
                                       25 * 1024, 4 * 1024, 12 * 1024, 1500};
constexpr std::size_t kFrameKinds = std::size(kFrameSizes);

struct FrameSet {
  std::vector<std::vector<std::unique_ptr<rdp::Encodable>>> frames;
  std::size_t bytes = 0;
  FrameSet() {
    for (std::size_t n : kFrameSizes) {
      base::Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + n);
      auto& list = frames.emplace_back();
      list.push_back(std::make_unique<rdp::RawEncodable>("Frame", payload));
      bytes += n;
    }
  }
};

// What the session does with one Egfx event: frame the PDUs for the static channel (send_svc),
// the write itself left out, then give the list back if it has a pool.
std::size_t session_side(tessel::event::Egfx& e) {
  auto frames = rdp::core::encode_svc_messages(e.messages, 1002, 1004, true);
  benchmark::DoNotOptimize(frames);
  std::size_t n = frames ? frames->size() : 0;
  if (e.recycle) e.recycle->give(std::move(e.messages));
  return n;
}

// The graphics path with `depth` events in flight between the shipping thread and the session
// (the shipping thread runs that far ahead); `reuse` picks the pooled lists over fresh ones.
void run_egfx_path(benchmark::State& state, bool reuse) {
  const std::size_t depth = static_cast<std::size_t>(state.range(0));
  FrameSet set;
  rdp::drdynvc::DvcEncoder encoder;
  auto pool = std::make_shared<tessel::SvcMessagePool>();
  std::vector<tessel::event::Egfx> in_flight;
  in_flight.reserve(depth);
  std::size_t encode_allocs = 0, frame_allocs = 0, messages = 0, k = 0, wire = 0;
  auto step = [&](bool count) {
    const auto& pdus = set.frames[k++ % kFrameKinds];
    std::size_t before = g_allocations.load(std::memory_order_relaxed);
    tessel::event::Egfx e;
    if (reuse) {
      auto msgs = pool->take();
      auto st = encoder.encode_into(7, pdus, rdp::core::kChannelFlagShowProtocol, msgs);
      benchmark::DoNotOptimize(st);
      e = tessel::event::Egfx{std::move(msgs), pool};
    } else {
      auto msgs = rdp::drdynvc::encode_dvc_messages(7, pdus, rdp::core::kChannelFlagShowProtocol);
      e = tessel::event::Egfx{std::move(*msgs)};
    }
    std::size_t mid = g_allocations.load(std::memory_order_relaxed);
    in_flight.push_back(std::move(e));
    if (in_flight.size() == depth) {
      std::size_t framing = g_allocations.load(std::memory_order_relaxed);
      wire += session_side(in_flight.front());
      in_flight.erase(in_flight.begin());
      if (count) frame_allocs += g_allocations.load(std::memory_order_relaxed) - framing;
    }
    if (count) {
      encode_allocs += mid - before;
      ++messages;
    }
  };
  // Warm-up: every frame size has been through each list once.
  for (std::size_t i = 0; i < 4 * kFrameKinds * (depth + 1); ++i) step(false);
  for (auto _ : state) step(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.bytes / kFrameKinds));
  state.counters["encode_allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(encode_allocs) / static_cast<double>(messages));
  state.counters["framing_allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(frame_allocs) / static_cast<double>(messages));
  benchmark::DoNotOptimize(wire);
}

// Before: each frame's PDUs in a fresh list, freed after the write.
void BM_EgfxShipFreshLists(benchmark::State& state) { run_egfx_path(state, false); }
BENCHMARK(BM_EgfxShipFreshLists)->Arg(1)->Arg(3);

// After: lists the session gives back once written, encoded into by the shipping thread's
// DvcEncoder.
void BM_EgfxShipPooledLists(benchmark::State& state) { run_egfx_path(state, true); }
BENCHMARK(BM_EgfxShipPooledLists)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
