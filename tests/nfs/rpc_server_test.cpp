#include "server/src/rdpdr/nfs/rpc_server.hpp"

#include <gtest/gtest.h>

#include "server/src/rdpdr/nfs/file_handle.hpp"
#include "server/src/rdpdr/nfs/nfs3_results.hpp"

namespace {

using namespace quorix::rdpdr::nfs;
using base::Bytes;

// A program that answers every call with its procedure number and counts the calls; procedure
// 12 (REMOVE) is cached, 99 is unknown, 98 has garbage arguments, 97 fails.
class CountingProgram : public RpcProgram {
 public:
  explicit CountingProgram(int* calls) : calls_(calls) {}
  std::uint32_t program() const override { return kNfsProgram; }
  std::uint32_t version() const override { return 3; }
  base::Result<Bytes> call(const CallContext&, std::uint32_t proc, base::ByteView) override {
    ++*calls_;
    if (proc == 99) return base::Error("unknown", kProcUnavailable);
    if (proc == 98) return base::Error("bad", kGarbageArgs);
    if (proc == 97) return base::Error("client gone");
    XdrWriter w;
    w.u32(proc);
    w.u32(static_cast<std::uint32_t>(*calls_));
    return w.take();
  }
  bool cache_reply(std::uint32_t proc, base::ByteView) const override {
    return proc == 12 || proc == 97;
  }

 private:
  int* calls_;
};

Bytes call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
           OpaqueAuth cred = OpaqueAuth{AUTH_SYS, encode_auth_sys(AuthSys{1, "mac", 501, 20, {}})},
           std::uint32_t rpcvers = 2) {
  XdrWriter w;
  encode_call(CallHeader{xid, rpcvers, prog, vers, proc, std::move(cred), OpaqueAuth{}}, w);
  w.u32(0x1234);  // arguments
  return w.take();
}

TEST(RpcServer, ChecksBeforeTheProgramRuns) {
  int calls = 0;
  RpcServer server;
  server.add(std::make_unique<CountingProgram>(&calls));
  struct Case {
    Bytes record;
    std::uint16_t port;
    bool accepted;
    std::uint32_t stat, low, high;
  } cases[] = {
      {call(1, kNfsProgram, 3, 0, OpaqueAuth{}, 3), 900, false, 0, 2, 2},  // RPC version 3
      {call(2, 100021, 4, 0), 900, true, 1, 0, 0},                         // no such program
      {call(3, kNfsProgram, 4, 0), 900, true, 2, 3, 3},                    // version mismatch
      {call(4, kNfsProgram, 3, 0, OpaqueAuth{3, Bytes(8, 0)}), 900, false, 1, 5,
       0},  // AUTH_DH: too weak
      {call(5, kNfsProgram, 3, 0, OpaqueAuth{AUTH_SYS, Bytes{0, 0}}), 900, false, 1, 1,
       0},                                                              // bad AUTH_SYS
      {call(6, kNfsProgram, 3, 0), 40000, false, 1, 5, 0},              // unprivileged port
      {call(7, kNfsProgram, 3, 99), 900, true, 3, 0, 0},                // PROC_UNAVAIL
      {call(8, kNfsProgram, 3, 98), 900, true, 4, 0, 0},                // GARBAGE_ARGS
      {call(9, kNfsProgram, 3, 97), 900, true, 5, 0, 0},                // SYSTEM_ERR
      {call(10, kNfsProgram, 3, 1, OpaqueAuth{}), 900, true, 0, 0, 0},  // AUTH_NONE is fine
  };
  for (auto& c : cases) {
    auto out = server.handle("127.0.0.1:" + std::to_string(c.port), c.port, c.record);
    ASSERT_TRUE(out.has_value());
    auto reply = decode_reply(*out).value();
    EXPECT_EQ(reply.accepted, c.accepted);
    EXPECT_EQ(reply.stat, c.stat);
    EXPECT_EQ(reply.detail_low, c.low);
    EXPECT_EQ(reply.detail_high, c.high);
  }
  EXPECT_EQ(calls, 4);  // only the last four reached the program
  EXPECT_FALSE(server.handle("127.0.0.1:900", 900, Bytes{1, 2, 3}).has_value());
}

TEST(RpcServer, RetransmittedNonIdempotentCallsGetTheirFirstReply) {
  int calls = 0;
  RpcServer server;
  server.add(std::make_unique<CountingProgram>(&calls));
  auto first = server.handle("127.0.0.1:800", 800, call(50, kNfsProgram, 3, 12));
  auto again = server.handle("127.0.0.1:800", 800, call(50, kNfsProgram, 3, 12));
  EXPECT_EQ(first, again);
  EXPECT_EQ(calls, 1);
  // Idempotent calls run again; another client's same xid is its own call.
  server.handle("127.0.0.1:800", 800, call(51, kNfsProgram, 3, 1));
  server.handle("127.0.0.1:800", 800, call(51, kNfsProgram, 3, 1));
  EXPECT_EQ(calls, 3);
  server.handle("127.0.0.1:801", 801, call(50, kNfsProgram, 3, 12));
  EXPECT_EQ(calls, 4);
  // A failed call is not kept: its retransmission runs again.
  server.handle("127.0.0.1:800", 800, call(52, kNfsProgram, 3, 97));
  server.handle("127.0.0.1:800", 800, call(52, kNfsProgram, 3, 97));
  EXPECT_EQ(calls, 6);
}

TEST(FileHandles, OnlyThisRunsHandlesDecode) {
  FileHandleCodec a = FileHandleCodec::create().value();
  FileHandleCodec b = FileHandleCodec::create().value();
  FileHandle h = a.encode(0x0102030405060708ull);
  EXPECT_EQ(h.data.size(), 16u);
  EXPECT_EQ(a.decode(h).file_id, 0x0102030405060708ull);
  EXPECT_EQ(a.decode(h).status, NFS3_OK);
  EXPECT_EQ(b.decode(h).status, NFS3ERR_STALE);
  EXPECT_EQ(a.decode(FileHandle{Bytes(15, 0)}).status, NFS3ERR_BADHANDLE);
  EXPECT_EQ(a.decode(a.encode(0)).status, NFS3ERR_BADHANDLE);
}

}  // namespace
