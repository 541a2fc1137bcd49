#include "server/src/rdpdr/nfs/rpc.hpp"

#include <gtest/gtest.h>

#include "server/src/rdpdr/nfs/xdr.hpp"

namespace {

using namespace quorix::rdpdr::nfs;
using base::Bytes;
using base::from_hex;

TEST(Xdr, EncodingsFromRfc4506) {
  XdrWriter w;
  w.u32(1);
  w.i32(-2);
  w.u64(0x0102030405060708ull);
  w.boolean(true);
  w.opaque(from_hex("aabbcc"));  // length, data, one byte of padding
  w.string("abcd");              // no padding
  w.fixed(from_hex("11"));
  EXPECT_EQ(w.take(), from_hex("00000001 fffffffe 01020304 05060708 00000001"
                               "00000003 aabbcc00 00000004 61626364 11000000"));
}

TEST(Xdr, ReaderRoundTripAndLimits) {
  Bytes b =
      from_hex("00000001 fffffffe 01020304 05060708 00000001 00000003 aabbcc00 00000004 61626364");
  XdrReader r(b);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  EXPECT_TRUE(r.boolean());
  auto op = r.opaque(8);
  EXPECT_EQ(Bytes(op.begin(), op.end()), from_hex("aabbcc"));
  EXPECT_EQ(r.string(8), "abcd");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());

  struct Case {
    const char* hex;
    std::uint32_t max;
    const char* why;
  } cases[] = {
      {"00000002", 8, "not enough bytes"},  // length 2 without its 4 padded bytes
      {"00000009 00000000000000000000000000", 8, "over the limit"},
      {"ffffffff", 0xffffffff, "not enough bytes"},  // 4 GiB claimed, nothing allocated
      {"000000", 8, "not enough bytes"},
  };
  for (auto& c : cases) {
    Bytes in = from_hex(c.hex);
    XdrReader rr(in);
    (void)rr.opaque(c.max);
    ASSERT_FALSE(rr.ok()) << c.hex;
    EXPECT_NE(rr.status().error().to_string().find(c.why), std::string::npos)
        << rr.status().error().to_string();
  }
  Bytes flag = from_hex("00000002");
  XdrReader fr(flag);
  (void)fr.boolean();
  EXPECT_FALSE(fr.ok());
  Bytes count = from_hex("00001000 00000000");
  XdrReader cr(count);
  EXPECT_EQ(cr.array_count(1u << 20, 4), 0u);
  EXPECT_FALSE(cr.ok());
}

TEST(RpcRecords, FragmentsJoinAcrossReads) {
  Bytes stream = from_hex("00000002 aabb 80000003 ccddee 80000001 ff");
  RecordReader rr(1024);
  std::vector<Bytes> records;
  for (std::uint8_t byte : stream) {  // one byte at a time, the worst split
    rr.feed(base::ByteView(&byte, 1));
    while (true) {
      auto r = rr.next();
      ASSERT_TRUE(r.ok());
      if (!*r) break;
      records.push_back(**r);
    }
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], from_hex("aabbccddee"));
  EXPECT_EQ(records[1], from_hex("ff"));
  EXPECT_EQ(record_mark(from_hex("0102")), from_hex("80000002 0102"));
}

TEST(RpcRecords, OversizedRecordsAreRefusedBeforeBuffering) {
  RecordReader rr(1000);
  rr.feed(from_hex("7fffffff 00"));
  EXPECT_FALSE(rr.next().ok());
  RecordReader joined(1000);
  joined.feed(from_hex("000001f4"));
  joined.feed(Bytes(500, 0));
  joined.feed(from_hex("800001f5"));
  EXPECT_FALSE(joined.next().ok());  // 500 + 501 bytes
}

TEST(Rpc, CallWithAuthSys) {
  AuthSys sys{7, "mac", 501, 20, {20, 12, 61}};
  CallHeader call{0x11223344,  2, 100003, 3, 1, OpaqueAuth{AUTH_SYS, encode_auth_sys(sys)},
                  OpaqueAuth{}};
  XdrWriter w;
  encode_call(call, w);
  w.u32(0xdead);  // the arguments
  Bytes b = w.take();
  EXPECT_EQ(base::to_hex(base::ByteView(b).first(24)),
            "112233440000000000000002000186a30000000300000001");
  XdrReader r(b);
  auto back = decode_call(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, call);
  EXPECT_EQ(r.u32(), 0xdeadu);
  EXPECT_EQ(decode_auth_sys(back->credential.body).value(), sys);

  // A reply where a call is expected, a credential over 400 bytes, too many gids.
  Bytes reply = accepted_reply(1, AcceptStat::Success);
  XdrReader rr(reply);
  EXPECT_FALSE(decode_call(rr).ok());
  CallHeader big = call;
  big.credential.body.assign(404, 0);
  XdrWriter bw;
  encode_call(big, bw);
  Bytes bb = bw.take();
  XdrReader br(bb);
  EXPECT_FALSE(decode_call(br).ok());
  AuthSys many = sys;
  many.gids.assign(17, 1);
  EXPECT_FALSE(decode_auth_sys(encode_auth_sys(many)).ok());
}

TEST(Rpc, Replies) {
  EXPECT_EQ(accepted_reply(5, AcceptStat::Success, from_hex("00000000")),
            from_hex("00000005 00000001 00000000 00000000 00000000 00000000 00000000"));
  struct Case {
    Bytes reply;
    bool accepted;
    std::uint32_t stat, low, high;
  } cases[] = {
      {accepted_reply(9, AcceptStat::ProcUnavail), true, 3, 0, 0},
      {accepted_reply(9, AcceptStat::GarbageArgs), true, 4, 0, 0},
      {prog_mismatch_reply(9, 3, 3), true, 2, 3, 3},
      {rpc_mismatch_reply(9), false, 0, 2, 2},
      {auth_error_reply(9, AuthStat::TooWeak), false, 1, 5, 0},
  };
  for (auto& c : cases) {
    auto r = decode_reply(c.reply);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->xid, 9u);
    EXPECT_EQ(r->accepted, c.accepted);
    EXPECT_EQ(r->stat, c.stat);
    EXPECT_EQ(r->detail_low, c.low);
    EXPECT_EQ(r->detail_high, c.high);
  }
}

}  // namespace
