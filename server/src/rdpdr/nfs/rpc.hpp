// ONC RPC version 2 (RFC 5531) over TCP: record marking (fragments of at most 2^31 - 1 bytes,
// the high bit of the 4-byte mark ending a record), call headers with AUTH_NONE or AUTH_SYS
// credentials, and accepted or denied replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/xdr.hpp"

namespace quorix::rdpdr::nfs {

inline constexpr std::uint32_t kRpcVersion = 2;
inline constexpr std::uint32_t AUTH_NONE = 0;
inline constexpr std::uint32_t AUTH_SYS = 1;
inline constexpr std::uint32_t kMaxAuthBytes = 400;
inline constexpr std::uint32_t kMaxMachineName = 255;
inline constexpr std::uint32_t kMaxAuthGids = 16;

enum class AcceptStat : std::uint32_t {
  Success = 0,
  ProgUnavail = 1,
  ProgMismatch = 2,
  ProcUnavail = 3,
  GarbageArgs = 4,
  SystemErr = 5,
};
enum class AuthStat : std::uint32_t {
  Ok = 0,
  BadCred = 1,
  RejectedCred = 2,
  BadVerf = 3,
  RejectedVerf = 4,
  TooWeak = 5,
};

// Joins record-marked fragments from a TCP stream into whole records. A record longer than
// `max_record` is an error (the connection is then closed by its owner): a peer cannot make the
// server buffer more than that.
class RecordReader {
 public:
  explicit RecordReader(size_t max_record) : max_record_(max_record) {}
  // Appends received bytes.
  void feed(base::ByteView bytes);
  // The next complete record, if one is there; an error for an oversized record.
  base::Result<std::optional<base::Bytes>> next();

 private:
  size_t max_record_;
  base::Bytes pending_;  // bytes not yet consumed
  size_t pos_ = 0;
  base::Bytes record_;  // fragments of the record being joined
};

// One record as a single last fragment.
base::Bytes record_mark(base::ByteView record);

struct AuthSys {
  std::uint32_t stamp = 0;
  std::string machine_name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> gids;
  bool operator==(const AuthSys&) const = default;
};

struct OpaqueAuth {
  std::uint32_t flavor = AUTH_NONE;
  base::Bytes body;
  bool operator==(const OpaqueAuth&) const = default;
};

struct CallHeader {
  std::uint32_t xid = 0;
  std::uint32_t rpc_version = kRpcVersion;
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t procedure = 0;
  OpaqueAuth credential;
  OpaqueAuth verifier;
  bool operator==(const CallHeader&) const = default;
};

// Decodes a call header; the reader is left at the procedure's arguments. A message that is not
// a CALL or whose credentials do not decode fails.
base::Result<CallHeader> decode_call(XdrReader& r);
void encode_call(const CallHeader& c, XdrWriter& w);
// The AUTH_SYS parameters of a credential body.
base::Result<AuthSys> decode_auth_sys(base::ByteView body);
base::Bytes encode_auth_sys(const AuthSys& a);

// Replies. An accepted reply carries an AUTH_NONE verifier; `results` follow a SUCCESS.
base::Bytes accepted_reply(std::uint32_t xid, AcceptStat stat, base::ByteView results = {});
base::Bytes prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
base::Bytes rpc_mismatch_reply(std::uint32_t xid);
base::Bytes auth_error_reply(std::uint32_t xid, AuthStat stat);

struct Reply {
  std::uint32_t xid = 0;
  bool accepted = true;
  std::uint32_t stat = 0;                         // accept_stat when accepted, else reject_stat
  std::uint32_t detail_low = 0, detail_high = 0;  // mismatch range or auth_stat
  base::ByteView results;
};
// Decodes a reply (for tests and a client side); `results` views into `record`.
base::Result<Reply> decode_reply(base::ByteView record);

}  // namespace quorix::rdpdr::nfs
