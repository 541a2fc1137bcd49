// Throughput of the framed reader over a socket-like stream, and of decoding the MCS Send Data
// frames and Connect-Initial the server reads.
#include <benchmark/benchmark.h>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/mcs.hpp"

namespace {

using namespace rdp::core;

// A stream of slow-path Send Data frames and fast-path PDUs of mixed sizes.
base::Bytes make_stream(std::size_t total) {
  base::Bytes out;
  base::ByteWriter w(out);
  base::Bytes payload(1600, 0x5A);
  std::size_t i = 0;
  while (out.size() < total) {
    if (i % 3 == 2) {
      std::size_t body = 20 + (i * 37) % 400;
      w.u8(0x04);
      (void)write_fastpath_length(w, *fastpath_total_length(body));
      w.zeros(body);
    } else {
      std::size_t len = 16 + (i * 131) % payload.size();
      X224DataFrame f(w);
      (void)encode_send_data_header(w, false, 1007, 1003, len);
      w.bytes(base::ByteView(payload).first(len));
      (void)f.finish();
    }
    ++i;
  }
  return out;
}

void BM_FrameReader(benchmark::State& state) {
  base::Bytes stream = make_stream(4 << 20);
  std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    FrameReader reader;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      reader.feed(base::ByteView(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
      for (;;) {
        auto f = reader.next();
        if (!f.ok() || !f->has_value()) break;
        benchmark::DoNotOptimize((*f)->bytes.data());
        ++frames;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader)->Arg(1460)->Arg(16384);

void BM_DecodeSendDataFrame(benchmark::State& state) {
  base::Bytes payload(1024, 1);
  base::ByteWriter w;
  X224DataFrame f(w);
  (void)encode_send_data_header(w, false, 1007, 1003, payload.size());
  w.bytes(payload);
  (void)f.finish();
  for (auto _ : state) {
    auto pdu = decode_mcs_frame(w.buffer());
    benchmark::DoNotOptimize(pdu);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSendDataFrame);

void BM_DecodeConnectInitial(benchmark::State& state) {
  ClientConnectInitial ci;
  ci.gcc.blocks.core = ClientCoreData{};
  ci.gcc.blocks.core->client_name = "bench";
  ci.gcc.blocks.security = ClientSecurityData{};
  ci.gcc.blocks.network = ClientNetworkData{};
  for (const char* n : {"cliprdr", "rdpsnd", "rdpdr", "drdynvc"})
    ci.gcc.blocks.network->channels.push_back({n, 0});
  base::ByteWriter w;
  (void)ci.encode(w);
  for (auto _ : state) {
    auto pdu = ClientConnectInitial::decode(w.buffer());
    benchmark::DoNotOptimize(pdu);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeConnectInitial);

}  // namespace

BENCHMARK_MAIN();
