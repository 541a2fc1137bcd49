// A redirected drive through NFS: read and write MB/s of 16 MiB in 1 MiB calls and the
// client requests (IRPs) per MB, with no added delay and with 20 ms before each request reaches
// the client; and listing 10, 1,000 and 10,000 entries (time and IRPs). libnfs is the NFS client;
// the client side is the real drive backend on a temp folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include "server/src/rdpdr/nfs/nfs_server.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace {

using namespace rdpdr_test;
namespace nfs = quorix::rdpdr::nfs;

struct Rig {
  TempDir dir;
  Session session;
  std::shared_ptr<quorix::rdpdr::surface::DriveSurface> surface;
  std::unique_ptr<nfs::NfsServer> server;
  nfs_context* ctx = nullptr;
  explicit Rig(std::chrono::milliseconds rtt) : session(std::chrono::milliseconds(60000)) {
    session.set_round_trip(rtt);
    session.connect_drive(dir.path);
    surface = std::make_shared<quorix::rdpdr::surface::DriveSurface>(session.io(), 1);
    server = nfs::NfsServer::start(surface, {0, false}).value();
    ctx = nfs_init_context();
    std::string url = fmt::format("nfs://127.0.0.1//?nfsport={}&mountport={}&version=3",
                                  server->port(), server->port());
    nfs_url* u = nfs_parse_url_dir(ctx, url.c_str());
    if (!u || nfs_mount(ctx, u->server, u->path) != 0) {
      std::fprintf(stderr, "mount: %s\n", nfs_get_error(ctx));
      std::abort();
    }
    nfs_destroy_url(u);
  }
  ~Rig() {
    nfs_destroy_context(ctx);
    server->stop();
  }
};

constexpr size_t kChunk = 1 << 20;
constexpr size_t kFile = 16 << 20;

void write_file(Rig& rig, const char* name) {
  std::string data(kChunk, 'w');
  nfsfh* fh = nullptr;
  if (nfs_creat(rig.ctx, name, 0644, &fh) != 0) std::abort();
  for (size_t off = 0; off < kFile; off += kChunk)
    if (nfs_pwrite(rig.ctx, fh, off, kChunk, data.data()) != static_cast<int>(kChunk)) std::abort();
  nfs_close(rig.ctx, fh);
}

void BM_NfsWrite(benchmark::State& state) {
  Rig rig(std::chrono::milliseconds(state.range(0)));
  std::uint64_t irps = 0;
  for (auto _ : state) {
    auto before = rig.session.io().requests_sent();
    write_file(rig, "/w.bin");
    irps += rig.session.io().requests_sent() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
  state.counters["IRPs/MB"] =
      static_cast<double>(irps) / static_cast<double>(state.iterations() * (kFile >> 20));
}

void BM_NfsRead(benchmark::State& state) {
  Rig rig(std::chrono::milliseconds(state.range(0)));
  spit(rig.dir.path / "r.bin", std::string(kFile, 'r'));
  std::string buf(kChunk, '\0');
  std::uint64_t irps = 0;
  for (auto _ : state) {
    auto before = rig.session.io().requests_sent();
    nfsfh* fh = nullptr;
    if (nfs_open(rig.ctx, "/r.bin", O_RDONLY, &fh) != 0) std::abort();
    for (size_t off = 0; off < kFile; off += kChunk)
      if (nfs_pread(rig.ctx, fh, off, kChunk, buf.data()) != static_cast<int>(kChunk)) std::abort();
    nfs_close(rig.ctx, fh);
    irps += rig.session.io().requests_sent() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
  state.counters["IRPs/MB"] =
      static_cast<double>(irps) / static_cast<double>(state.iterations() * (kFile >> 20));
}

void BM_NfsList(benchmark::State& state) {
  Rig rig(std::chrono::milliseconds(0));
  const auto n = static_cast<int>(state.range(0));
  fs::create_directories(rig.dir.path / "d");
  for (int i = 0; i < n; ++i) spit(rig.dir.path / "d" / ("file-" + std::to_string(i)), "");
  std::uint64_t irps = 0;
  for (auto _ : state) {
    auto before = rig.session.io().requests_sent();
    nfsdir* d = nullptr;
    if (nfs_opendir(rig.ctx, "/d", &d) != 0) std::abort();
    int seen = 0;
    while (nfs_readdir(rig.ctx, d)) ++seen;
    nfs_closedir(rig.ctx, d);
    if (seen < n) std::abort();
    irps += rig.session.io().requests_sent() - before;
  }
  state.counters["IRPs"] = static_cast<double>(irps) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_NfsWrite)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NfsRead)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NfsList)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
