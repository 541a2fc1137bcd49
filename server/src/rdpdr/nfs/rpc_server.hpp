// The RPC side of the loopback NFS server, without I/O: takes one record from a caller and
// returns the reply record. It checks the RPC version, the program and its version, the
// credential (AUTH_SYS or AUTH_NONE) and the caller's source port (below 1024, the "secure"
// rule kernel NFS clients follow), answers retransmitted non-idempotent calls from the
// duplicate-request cache, and hands every other call to the registered program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/drc.hpp"
#include "server/src/rdpdr/nfs/rpc.hpp"

namespace quorix::rdpdr::nfs {

struct CallContext {
  std::string client;  // "address:port"
  std::uint16_t port = 0;
  CallHeader header;
  std::optional<AuthSys> auth_sys;
};

// Error code a program returns for arguments that do not decode (answered GARBAGE_ARGS).
inline constexpr int kGarbageArgs = 0x7001;
// Error code for a procedure the program does not serve (answered PROC_UNAVAIL).
inline constexpr int kProcUnavailable = 0x7002;

// One RPC program version (MOUNT v3, NFS v3).
class RpcProgram {
 public:
  virtual ~RpcProgram() = default;
  virtual std::uint32_t program() const = 0;
  virtual std::uint32_t version() const = 0;
  // The results of one call (XDR after the accept status), or an error (kGarbageArgs,
  // kProcUnavailable, anything else: SYSTEM_ERR).
  virtual base::Result<base::Bytes> call(const CallContext& ctx, std::uint32_t proc,
                                         base::ByteView args) = 0;
  // Whether a call's reply is kept for retransmissions.
  virtual bool cache_reply(std::uint32_t, base::ByteView) const { return false; }
};

class RpcServer {
 public:
  explicit RpcServer(size_t drc_capacity = 1024, bool require_privileged_port = true)
      : drc_(drc_capacity), require_privileged_port_(require_privileged_port) {}
  void add(std::unique_ptr<RpcProgram> program);
  // The reply to one record, or nullopt when nothing is to be sent (an undecodable record, or a
  // retransmission whose first transmission is still being served).
  std::optional<base::Bytes> handle(const std::string& client, std::uint16_t port,
                                    base::ByteView record);

 private:
  std::map<std::tuple<std::uint32_t, std::uint32_t>, std::unique_ptr<RpcProgram>> programs_;
  DuplicateRequestCache drc_;
  bool require_privileged_port_;
};

}  // namespace quorix::rdpdr::nfs
