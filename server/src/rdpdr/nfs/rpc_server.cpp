#include "server/src/rdpdr/nfs/rpc_server.hpp"

#include <algorithm>

namespace quorix::rdpdr::nfs {

void RpcServer::add(std::unique_ptr<RpcProgram> program) {
  auto key = std::make_tuple(program->program(), program->version());
  programs_[key] = std::move(program);
}

std::optional<base::Bytes> RpcServer::handle(const std::string& client, std::uint16_t port,
                                             base::ByteView record) {
  XdrReader r(record);
  auto header = decode_call(r);
  if (!header) return std::nullopt;  // not even a call: nothing to answer
  const std::uint32_t xid = header->xid;
  if (header->rpc_version != kRpcVersion) return rpc_mismatch_reply(xid);

  CallContext ctx{client, port, *header, std::nullopt};
  if (header->credential.flavor == AUTH_SYS) {
    auto sys = decode_auth_sys(header->credential.body);
    if (!sys) return auth_error_reply(xid, AuthStat::BadCred);
    ctx.auth_sys = std::move(*sys);
  } else if (header->credential.flavor != AUTH_NONE) {
    return auth_error_reply(xid, AuthStat::TooWeak);
  }
  if (require_privileged_port_ && port >= 1024) return auth_error_reply(xid, AuthStat::TooWeak);

  auto it = programs_.find(std::make_tuple(header->program, header->version));
  if (it == programs_.end()) {
    std::uint32_t low = 0xFFFFFFFF, high = 0;
    for (const auto& [key, p] : programs_) {
      if (std::get<0>(key) != header->program) continue;
      low = std::min(low, std::get<1>(key));
      high = std::max(high, std::get<1>(key));
    }
    if (high == 0) return accepted_reply(xid, AcceptStat::ProgUnavail);
    return prog_mismatch_reply(xid, low, high);
  }
  RpcProgram& program = *it->second;
  base::ByteView args = r.rest();

  std::optional<DrcKey> key;
  if (program.cache_reply(header->procedure, args)) {
    key = DrcKey{client, xid, header->procedure, hash_args(args)};
    auto seen = drc_.begin(*key);
    if (seen.outcome == DuplicateRequestCache::Outcome::InProgress) return std::nullopt;
    if (seen.outcome == DuplicateRequestCache::Outcome::Replay) return std::move(seen.reply);
  }
  auto results = program.call(ctx, header->procedure, args);
  if (!results && results.error().code() != kGarbageArgs &&
      results.error().code() != kProcUnavailable) {
    // A failure of the server itself: a retransmission may run the call again.
    if (key) drc_.abandon(*key);
    return accepted_reply(xid, AcceptStat::SystemErr);
  }
  base::Bytes reply = results ? accepted_reply(xid, AcceptStat::Success, *results)
                      : results.error().code() == kGarbageArgs
                          ? accepted_reply(xid, AcceptStat::GarbageArgs)
                          : accepted_reply(xid, AcceptStat::ProcUnavail);
  if (key) drc_.complete(*key, reply);
  return reply;
}

}  // namespace quorix::rdpdr::nfs
