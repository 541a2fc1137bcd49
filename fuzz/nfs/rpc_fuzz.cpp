// Feeds arbitrary bytes to the RPC record reader (split at a point taken from the input) and
// decodes each record as a call with its AUTH_SYS credential and the MOUNT or NFSv3 arguments
// of its procedure (whatever decodes re-encodes to the same value), and as a reply.
#include <cstdint>
#include <cstdlib>

#include "server/src/rdpdr/nfs/drc.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"
#include "server/src/rdpdr/nfs/rpc.hpp"

namespace nfs = quorix::rdpdr::nfs;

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
  }
  return 0;
}
