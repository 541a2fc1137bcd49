#include "common/rdp/core/framing.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/fastpath_header.hpp"

namespace rdp::core {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

TEST(X224Data, RoundTripAndHeaderBytes) {
  Bytes payload = {0x28};
  base::ByteWriter w;
  ASSERT_TRUE(encode_x224_data(w, payload).ok());
  EXPECT_EQ(to_hex(w.buffer()), "0300000802f08028");
  auto back = decode_x224_data(w.buffer());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(Bytes(back->begin(), back->end()), payload);
}

TEST(X224Data, LargestFrameFitsAndOneMoreByteFails) {
  base::ByteWriter w;
  Bytes payload(0xFFFF - kX224DataHeaderSize, 0xAB);
  ASSERT_TRUE(encode_x224_data(w, payload).ok());
  EXPECT_EQ(w.size(), 0xFFFFu);
  payload.push_back(0);
  base::ByteWriter w2;
  auto st = encode_x224_data(w2, payload);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("packet length"), std::string::npos);
  EXPECT_EQ(w2.size(), 0u);
}

TEST(X224Data, InPlaceFrameRemovesItselfWhenTooLong) {
  base::ByteWriter w;
  w.u8(0x55);  // something the caller wrote before
  X224DataFrame f(w);
  w.zeros(0xFFFF);
  auto st = f.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("packet length"), std::string::npos);
  EXPECT_EQ(to_hex(w.buffer()), "55");

  base::ByteWriter ok;
  X224DataFrame g(ok);
  ok.u8(0x28);
  ASSERT_TRUE(g.finish().ok());
  EXPECT_EQ(to_hex(ok.buffer()), "0300000802f08028");
}

TEST(X224Data, MalformedFramesNameTheField) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"0400000802f08028", "version"},
      {"0300000902f08028", "length"},  // TPKT length larger than the frame
      {"0300000802e08028", "code"},    // a Connection Request where Data is expected
      {"0300000803f08028", "length indicator"},
      {"0300000802f00028", "EOT"},
      {"030000", "length"},  // truncated header
      {"0300000602f0", "EOT"},
  };
  for (const auto& c : cases) {
    Bytes frame = from_hex(c.hex);
    auto r = decode_x224_data(frame);
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos)
        << c.hex << ": " << r.error().to_string();
  }
}

TEST(FastPathLength, EncodingTable) {
  struct Case {
    std::size_t total;
    bool force_two;
    const char* hex;  // nullptr: error
  };
  const Case cases[] = {
      {0x02, false, "02"},    {0x7F, false, "7f"},     {0x80, false, "8080"},
      {0x100, false, "8100"}, {0x7FFF, false, "ffff"}, {0x8000, false, nullptr},
      {0x05, true, "8005"},
  };
  for (const auto& c : cases) {
    base::ByteWriter w;
    auto st = write_fastpath_length(w, c.total, c.force_two);
    if (!c.hex) {
      EXPECT_FALSE(st.ok()) << c.total;
      std::uint8_t out[2];
      EXPECT_EQ(encode_fastpath_length(c.total, out), 0u);
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.total;
    EXPECT_EQ(to_hex(w.buffer()), c.hex) << c.total;
    base::ByteReader r(w.buffer(), "fast-path");
    EXPECT_EQ(read_fastpath_length(r), c.total);
    EXPECT_TRUE(r.ok());
    if (!c.force_two) {
      std::uint8_t out[2];
      EXPECT_EQ(encode_fastpath_length(c.total, out), fastpath_length_size(c.total));
    }
  }
  // The total length for a body chooses the field size so that the whole PDU is counted.
  EXPECT_EQ(fastpath_total_length(125), 127u);
  EXPECT_EQ(fastpath_total_length(126), 129u);
  EXPECT_EQ(fastpath_total_length(0x7FFF - 3), 0x7FFFu);
  EXPECT_FALSE(fastpath_total_length(0x7FFF - 2).has_value());
}

TEST(FastPathHeader, ActionBitsAndFields) {
  EXPECT_EQ(classify_first_byte(0x03), FrameKind::Tpkt);
  EXPECT_EQ(classify_first_byte(0x00), FrameKind::FastPath);
  EXPECT_EQ(classify_first_byte(0xC4), FrameKind::FastPath);
  EXPECT_EQ(classify_first_byte(0x01), FrameKind::Invalid);
  EXPECT_EQ(classify_first_byte(0x07), FrameKind::Invalid);  // action 3 but not TPKT version 3
  auto h = split_fastpath_header(0xC4);
  EXPECT_EQ(h.action, 0);
  EXPECT_EQ(h.num_events, 1);
  EXPECT_EQ(h.flags, kFastPathSecureChecksum | kFastPathEncrypted);
  EXPECT_EQ(join_fastpath_header(h), 0xC4);
}

TEST(ProbeFrame, Table) {
  struct Case {
    const char* hex;
    bool error;
    FrameKind kind;
    std::size_t length;
    std::size_t needed;
  };
  const Case cases[] = {
      {"", false, FrameKind::Tpkt, 0, 1},
      {"03", false, FrameKind::Tpkt, 0, 3},
      {"030000", false, FrameKind::Tpkt, 0, 1},
      {"0300000c02f080", false, FrameKind::Tpkt, 12, 5},
      {"0300000802f08028", false, FrameKind::Tpkt, 8, 0},
      {"0300000802f0802899", false, FrameKind::Tpkt, 8, 0},
      {"00", false, FrameKind::FastPath, 0, 1},
      {"0081", false, FrameKind::FastPath, 0, 1},
      {"008100", false, FrameKind::FastPath, 256, 253},
      {"0003aa", false, FrameKind::FastPath, 3, 0},
      {"01", true, FrameKind::Invalid, 0, 0},
      {"0300000602f0", true, FrameKind::Tpkt, 0, 0},      // TPKT length below 7
      {"0301000802f08028", true, FrameKind::Tpkt, 0, 0},  // reserved byte set
      {"0001", true, FrameKind::FastPath, 0, 0},          // length shorter than its own header
      {"00800002", true, FrameKind::FastPath, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes data = from_hex(c.hex);
    auto p = probe_frame(data);
    if (c.error) {
      EXPECT_FALSE(p.ok()) << c.hex;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.hex << ": " << p.error().to_string();
    EXPECT_EQ(p->needed, c.needed) << c.hex;
    if (c.length) {
      EXPECT_EQ(p->kind, c.kind) << c.hex;
      EXPECT_EQ(p->length, c.length) << c.hex;
    }
  }
}

TEST(FrameReader, CutsMixedStreamFedByteByByte) {
  Bytes tpkt = from_hex("0300000c02f08038000603eb");
  Bytes fp_short = from_hex("4406aabbccdd");  // one-byte length
  Bytes fp_long(300, 0x11);
  fp_long[0] = 0x00;
  fp_long[1] = 0x81;
  fp_long[2] = 0x2C;  // 300
  Bytes stream;
  for (const Bytes* b : {&tpkt, &fp_short, &fp_long, &tpkt})
    stream.insert(stream.end(), b->begin(), b->end());

  FrameReader reader;
  std::vector<Bytes> frames;
  std::vector<FrameKind> kinds;
  for (std::uint8_t byte : stream) {
    reader.feed(base::ByteView(&byte, 1));
    for (;;) {
      auto f = reader.next();
      ASSERT_TRUE(f.ok()) << f.error().to_string();
      if (!f->has_value()) {
        EXPECT_GE(reader.needed(), 1u);
        break;
      }
      frames.emplace_back((*f)->bytes.begin(), (*f)->bytes.end());
      kinds.push_back((*f)->kind);
    }
  }
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], tpkt);
  EXPECT_EQ(frames[1], fp_short);
  EXPECT_EQ(frames[2], fp_long);
  EXPECT_EQ(frames[3], tpkt);
  EXPECT_EQ(kinds[0], FrameKind::Tpkt);
  EXPECT_EQ(kinds[1], FrameKind::FastPath);
  EXPECT_EQ(kinds[2], FrameKind::FastPath);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, ReportsHowManyBytesAreMissing) {
  FrameReader reader;
  Bytes part = from_hex("0300000c02f080");
  reader.feed(part);
  auto f = reader.next();
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->has_value());
  EXPECT_EQ(reader.needed(), 5u);
  Bytes rest = from_hex("38000603eb");
  reader.feed(rest);
  f = reader.next();
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->bytes.size(), 12u);
}

TEST(FrameReader, ErrorIsSticky) {
  FrameReader reader;
  Bytes bad = from_hex("010203");
  reader.feed(bad);
  EXPECT_FALSE(reader.next().ok());
  Bytes good = from_hex("0300000802f08028");
  reader.feed(good);
  EXPECT_FALSE(reader.next().ok());
}

}  // namespace
}  // namespace rdp::core
