// Feeds arbitrary bytes to the RPC record reader (split at a point taken from the input) and
// decodes each record as a call with its AUTH_SYS credential and the MOUNT or NFSv3 arguments
// of its procedure (whatever decodes re-encodes to the same value), and as a reply.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/src/rdpdr/nfs/drc.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"
#include "server/src/rdpdr/nfs/rpc.hpp"
#include "server/src/rdpdr/nfs/rpc_server.hpp"

namespace nfs = quorix::rdpdr::nfs;

namespace {

// NFSv3 whose procedures only decode their arguments; the dispatcher's checks and the
// duplicate-request cache run for real.
class DecodingProgram : public nfs::RpcProgram {
 public:
  std::uint32_t program() const override { return nfs::kNfsProgram; }
  std::uint32_t version() const override { return nfs::kNfsVersion; }
  base::Result<base::Bytes> call(const nfs::CallContext&, std::uint32_t proc,
                                 base::ByteView args) override {
    nfs::XdrReader r(args);
    auto a = nfs::decode_nfs3_args(proc, r, 1 << 20);
    if (!a) return base::Error("bad arguments", nfs::kGarbageArgs);
    return base::Bytes{0, 0, 0, 0};
  }
  bool cache_reply(std::uint32_t proc, base::ByteView args) const override {
    nfs::XdrReader r(args);
    auto a = nfs::decode_nfs3_args(proc, r, 1 << 20);
    return a && nfs::is_non_idempotent(proc, *a);
  }
};

nfs::RpcServer& server() {
  static std::unique_ptr<nfs::RpcServer> s = [] {
    auto srv = std::make_unique<nfs::RpcServer>(64);
    srv->add(std::make_unique<DecodingProgram>());
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split = data[0] % (size);
  base::ByteView in(data + 1, size - 1);
  nfs::RecordReader rr(1 << 16);
  rr.feed(in.first(std::min(split, in.size())));
  rr.feed(in.subspan(std::min(split, in.size())));
  while (true) {
    auto rec = rr.next();
    if (!rec || !*rec) break;
    nfs::XdrReader r(**rec);
    if (auto call = nfs::decode_call(r)) {
      if (call->credential.flavor == nfs::AUTH_SYS) {
        if (auto sys = nfs::decode_auth_sys(call->credential.body)) {
          if (!nfs::decode_auth_sys(nfs::encode_auth_sys(*sys))) std::abort();
        }
      }
      nfs::XdrReader args = r;
      auto decoded = call->program == nfs::kMountProgram
                         ? nfs::decode_mount_args(call->procedure, args)
                         : nfs::decode_nfs3_args(call->procedure, args, 1 << 20);
      if (decoded) {
        nfs::XdrWriter aw;
        auto st = call->program == nfs::kMountProgram
                      ? nfs::encode_mount_args(call->procedure, *decoded, aw)
                      : nfs::encode_nfs3_args(call->procedure, *decoded, aw);
        if (!st) std::abort();
        nfs::XdrReader again_args(aw.buffer());
        auto back = call->program == nfs::kMountProgram
                        ? nfs::decode_mount_args(call->procedure, again_args)
                        : nfs::decode_nfs3_args(call->procedure, again_args, 1 << 20);
        if (!back || !(*back == *decoded)) std::abort();
        (void)nfs::is_non_idempotent(call->procedure, *decoded);
      }
      nfs::XdrWriter w;
      nfs::encode_call(*call, w);
      nfs::XdrReader again(w.buffer());
      if (!nfs::decode_call(again)) std::abort();
    }
    (void)nfs::decode_reply(**rec);
    if (auto reply = server().handle("127.0.0.1:700", 700, **rec)) {
      if (!nfs::decode_reply(*reply)) std::abort();
    }
  }
  return 0;
}
