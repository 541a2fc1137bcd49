#include "common/rdp/rdpdr/esc.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"

namespace {

using namespace rdp::rdpdr::esc;
using base::Bytes;
using base::from_hex;
using base::to_hex;

ScardContext ctx4() { return ScardContext{{1, 2, 3, 4, 0, 0, 0, 0}, 4}; }

const char* kHeaders = "01100800cccccccc";

TEST(ScardCalls, EstablishContextGoldenBytesAndControlRequest) {
  Bytes b = encode_call(EstablishContextCall{2}).value();
  EXPECT_EQ(b, from_hex("01 10 08 00 CC CC CC CC 08 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"));
  ScardControlRequest req(EstablishContextCall{2}, SCARD_IOCTL_ESTABLISHCONTEXT, 2, 9, 2048);
  Bytes msg = rdp::encode_to_vec(req).value();
  ASSERT_EQ(msg.size(), 56u + 24u);
  EXPECT_EQ(to_hex(base::ByteView(msg).first(36)),
            "72445249"
            "02000000"
            "00000000"
            "09000000"
            "0e000000"
            "00000000"
            "00080000"
            "18000000"
            "14000900");
  EXPECT_EQ(base::ByteView(msg).subspan(56).size(), 24u);
  EXPECT_EQ(ioctl_name(SCARD_IOCTL_TRANSMIT), "Transmit");
}

TEST(ScardCalls, BodyLayouts) {
  Bytes release = encode_call(ContextCall{ctx4()}).value();
  EXPECT_EQ(release.size(), 32u);
  EXPECT_EQ(release[8], 16);  // ObjectBufferLength is the body after the two headers
  EXPECT_EQ(to_hex(base::ByteView(release).subspan(16)),
            "04000000"
            "00000200"
            "04000000"
            "01020304");
  Bytes empty = encode_call(ContextCall{}).value();
  EXPECT_EQ(to_hex(base::ByteView(empty).subspan(16)), "0000000000000000");

  Bytes connect = encode_call(ConnectCall{"R", ctx4(), 2, 3}).value();
  ASSERT_EQ(connect.size(), 64u);
  EXPECT_EQ(to_hex(base::ByteView(connect).subspan(16, 20)),
            "00000200"
            "04000000"
            "04000200"
            "02000000"
            "03000000");
  EXPECT_EQ(to_hex(base::ByteView(connect).subspan(36, 16)),
            "02000000"
            "00000000"
            "02000000"
            "52000000");

  GetStatusChangeCall gsc{ctx4(), {ReaderState{"R", {}}}, 0, 1, 1};
  EXPECT_EQ(encode_call(gsc).value().size(), 120u);
  EXPECT_EQ(call_size(gsc), 120u);

  TransmitCall t{
      ScardHandle{ctx4(), {9, 9, 9, 9, 0, 0, 0, 0}, 4}, {2, {}}, 2, from_hex("00a4"), 0, 258};
  Bytes tb = encode_call(t).value();
  EXPECT_EQ(tb.size() % 8, 0u);
  EXPECT_NE(to_hex(tb).find("02000000"
                            "00a4"),
            std::string::npos);
  EXPECT_EQ(call_name(t), "Transmit_Call");
}

Bytes ret(const char* body) {
  std::string hex(kHeaders);
  hex.append("0000000000000000").append(body);
  return from_hex(hex);
}

TEST(ScardReturns, Decoding) {
  auto est =
      EstablishContextReturn::decode(ret("00000000 04000000 00000200 04000000 0a0b0c0d")).value();
  EXPECT_EQ(est.context.length, 4u);
  EXPECT_EQ(est.context.value[3], 0x0d);

  auto lr =
      ListReadersReturn::decode(ret("00000000 0a000000 00000200 0a000000 4100 0000 4200 0000 0000"))
          .value();
  EXPECT_EQ(lr.readers, (std::vector<std::string>{"A", "B"}));
  auto open =
      ListReadersReturn::decode(ret("00000000 0a000000 00000200 0a000000 4100 0000 4200")).value();
  EXPECT_EQ(open.readers, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(
      ListReadersReturn::decode(ret("00000000 0a000000 00000200 0a000000 00d8 4100 0000")).ok());

  Bytes one_state = ret("00000000 02000000 00000200 02000000");
  one_state.resize(one_state.size() + 48, 0);
  auto e = GetStatusChangeReturn::decode(one_state);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().to_string().find("48"), std::string::npos);

  auto conn = ConnectReturn::decode(ret("00000000 04000000 00000200 04000000 04000200 02000000 "
                                        "04000000 01020304 04000000 05060708"))
                  .value();
  EXPECT_EQ(conn.active_protocol, 2u);
  EXPECT_EQ(conn.handle.length, 4u);
  EXPECT_EQ(conn.handle.value[0], 5);

  auto tr = TransmitReturn::decode(ret("00000000 00000000 00000000 00000000")).value();
  EXPECT_TRUE(tr.recv_buffer.empty());
  auto tr2 =
      TransmitReturn::decode(ret("00000000 00000000 02000000 00000200 02000000 9000 ffff")).value();
  EXPECT_EQ(tr2.recv_buffer, from_hex("9000"));

  EXPECT_EQ(LongReturn::decode(ret("2e001080")).value().return_code, 0x8010002Eu);
  EXPECT_EQ(return_code_name(0x8010002E), "NoReadersAvailable");
  EXPECT_EQ(return_code_name(0x80100021), "IccCreateorder");
  EXPECT_EQ(return_code_name(0x80100072), "CacheItemTooBig");
}

TEST(ScardReturns, Failures) {
  struct Case {
    Bytes buffer;
    const char* fragment;
  } cases[] = {
      {from_hex("01000800cccccccc 0000000000000000 00000000"), "big-endian"},
      {from_hex("01200800cccccccc 0000000000000000 00000000"), "RpceEndianness"},
      {ret("00000000 04000000 04000200"), "ptr != expect_ptr"},
      {ret("35001080"), "ReturnCode"},
      {ret("00000000 09000000 00000200"), "context/handle length > 8"},
      {from_hex("0110"), "not enough bytes"},
  };
  for (auto& c : cases) {
    auto r = EstablishContextReturn::decode(c.buffer);
    ASSERT_FALSE(r.ok()) << to_hex(c.buffer);
    EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
