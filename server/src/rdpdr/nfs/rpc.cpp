#include "server/src/rdpdr/nfs/rpc.hpp"

#include <fmt/format.h>

namespace quorix::rdpdr::nfs {
namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
constexpr std::uint32_t kLastFragment = 0x80000000u;

OpaqueAuth read_auth(XdrReader& r) {
  OpaqueAuth a;
  a.flavor = r.u32();
  auto body = r.opaque(kMaxAuthBytes);
  a.body.assign(body.begin(), body.end());
  return a;
}

void write_auth(const OpaqueAuth& a, XdrWriter& w) {
  w.u32(a.flavor);
  w.opaque(a.body);
}

void reply_head(XdrWriter& w, std::uint32_t xid, std::uint32_t reply_stat) {
  w.u32(xid);
  w.u32(kReply);
  w.u32(reply_stat);
}

}  // namespace

void RecordReader::feed(base::ByteView bytes) {
  // Drop what was consumed before growing the buffer.
  if (pos_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<base::Bytes>> RecordReader::next() {
  while (pending_.size() - pos_ >= 4) {
    const std::uint8_t* p = pending_.data() + pos_;
    std::uint32_t mark = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3];
    size_t len = mark & ~kLastFragment;
    if (record_.size() + len > max_record_)
      return base::Error::msg("RPC record of more than {} bytes refused", max_record_);
    if (pending_.size() - pos_ - 4 < len) break;
    record_.insert(record_.end(), p + 4, p + 4 + len);
    pos_ += 4 + len;
    if (mark & kLastFragment) {
      base::Bytes out = std::move(record_);
      record_.clear();
      return std::optional<base::Bytes>(std::move(out));
    }
  }
  return std::optional<base::Bytes>();
}

base::Bytes record_mark(base::ByteView record) {
  base::Bytes out;
  out.reserve(record.size() + 4);
  XdrWriter w(out);
  w.u32(kLastFragment | static_cast<std::uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

base::Result<CallHeader> decode_call(XdrReader& r) {
  CallHeader c;
  c.xid = r.u32();
  std::uint32_t type = r.u32();
  if (r.ok() && type != kCall) r.fail(fmt::format("msg_type {} is not a call", type));
  c.rpc_version = r.u32();
  c.program = r.u32();
  c.version = r.u32();
  c.procedure = r.u32();
  c.credential = read_auth(r);
  c.verifier = read_auth(r);
  KX_TRY(r.status());
  return c;
}

void encode_call(const CallHeader& c, XdrWriter& w) {
  w.u32(c.xid);
  w.u32(kCall);
  w.u32(c.rpc_version);
  w.u32(c.program);
  w.u32(c.version);
  w.u32(c.procedure);
  write_auth(c.credential, w);
  write_auth(c.verifier, w);
}

base::Result<AuthSys> decode_auth_sys(base::ByteView body) {
  XdrReader r(body);
  AuthSys a;
  a.stamp = r.u32();
  a.machine_name = r.string(kMaxMachineName);
  a.uid = r.u32();
  a.gid = r.u32();
  std::uint32_t n = r.array_count(kMaxAuthGids, 4);
  for (std::uint32_t i = 0; i < n; ++i) a.gids.push_back(r.u32());
  KX_TRY(r.status());
  return a;
}

base::Bytes encode_auth_sys(const AuthSys& a) {
  XdrWriter w;
  w.u32(a.stamp);
  w.string(a.machine_name);
  w.u32(a.uid);
  w.u32(a.gid);
  w.u32(static_cast<std::uint32_t>(a.gids.size()));
  for (auto g : a.gids) w.u32(g);
  return w.take();
}

base::Bytes accepted_reply(std::uint32_t xid, AcceptStat stat, base::ByteView results) {
  XdrWriter w;
  reply_head(w, xid, kMsgAccepted);
  write_auth(OpaqueAuth{}, w);
  w.u32(static_cast<std::uint32_t>(stat));
  if (stat == AcceptStat::Success)
    w.buffer().insert(w.buffer().end(), results.begin(), results.end());
  return w.take();
}

base::Bytes prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
  XdrWriter w;
  reply_head(w, xid, kMsgAccepted);
  write_auth(OpaqueAuth{}, w);
  w.u32(static_cast<std::uint32_t>(AcceptStat::ProgMismatch));
  w.u32(low);
  w.u32(high);
  return w.take();
}

base::Bytes rpc_mismatch_reply(std::uint32_t xid) {
  XdrWriter w;
  reply_head(w, xid, kMsgDenied);
  w.u32(kRpcMismatch);
  w.u32(kRpcVersion);
  w.u32(kRpcVersion);
  return w.take();
}

base::Bytes auth_error_reply(std::uint32_t xid, AuthStat stat) {
  XdrWriter w;
  reply_head(w, xid, kMsgDenied);
  w.u32(kAuthError);
  w.u32(static_cast<std::uint32_t>(stat));
  return w.take();
}

base::Result<Reply> decode_reply(base::ByteView record) {
  XdrReader r(record);
  Reply out;
  out.xid = r.u32();
  if (r.u32() != kReply && r.ok()) r.fail("not a reply");
  std::uint32_t reply_stat = r.u32();
  if (reply_stat == kMsgAccepted) {
    (void)read_auth(r);
    out.stat = r.u32();
    if (out.stat == static_cast<std::uint32_t>(AcceptStat::ProgMismatch)) {
      out.detail_low = r.u32();
      out.detail_high = r.u32();
    }
    out.results = r.rest();
  } else if (reply_stat == kMsgDenied) {
    out.accepted = false;
    out.stat = r.u32();
    out.detail_low = r.u32();
    if (out.stat == kRpcMismatch) out.detail_high = r.u32();
  } else if (r.ok()) {
    r.fail("invalid reply_stat");
  }
  KX_TRY(r.status());
  return out;
}

}  // namespace quorix::rdpdr::nfs
