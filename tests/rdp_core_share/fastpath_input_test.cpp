#include "common/rdp/core/fastpath_input.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/share_data.hpp"

namespace {

using namespace rdp::core;
using base::Bytes;

Bytes encode(const std::vector<FastPathInputEvent>& events) {
  auto b = encode_fastpath_input(events);
  EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
  return b ? *b : Bytes{};
}

TEST(FastPathInput, EveryEventKindRoundTrips) {
  std::vector<FastPathInputEvent> events = {
      FastPathScancodeEvent{kFpKbdFlagsExtended, 0x1E},
      FastPathScancodeEvent{kFpKbdFlagsExtended | kFpKbdFlagsRelease, 0x1E},
      FastPathUnicodeEvent{kFpKbdFlagsRelease, 0x20AC},
      FastPathMouseEvent{kPtrFlagsMove, 640, 480},
      FastPathMouseEvent{wheel_flags(-120), 0, 0},
      FastPathExtendedMouseEvent{kPtrXFlagsButton1 | kPtrXFlagsDown, 3, 4},
      FastPathRelativeMouseEvent{0, -5, 7},
      FastPathSyncEvent{kFpSyncNumLock | kFpSyncCapsLock},
      FastPathQoeTimestampEvent{1234},
  };
  Bytes b = encode(events);
  auto back = decode_fastpath_input(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->events, events);
  EXPECT_EQ(b[0] & 0x3, 0);
  EXPECT_EQ((b[0] >> 2) & 0xF, 9);  // nine events travel in the header byte
}

TEST(FastPathInput, KeyPressGoldenBytes) {
  // Header (one event), length 4, scancode event with no flags, key 0x1E.
  EXPECT_EQ(base::to_hex(encode({FastPathScancodeEvent{0, 0x1E}})), "0404001e");
  // Extended release: eventFlags 0x03 in the low bits of the event header.
  EXPECT_EQ(base::to_hex(encode({FastPathScancodeEvent{0x03, 0x1E}})), "0404031e");
  // Pointer move at (100, 200): event code 1 in the high bits.
  EXPECT_EQ(base::to_hex(encode({FastPathMouseEvent{kPtrFlagsMove, 100, 200}})),
            "0409200008"
            "6400c800");
  // Decoders accept the two-byte length form for small PDUs too.
  auto two = decode_fastpath_input(base::from_hex("0480050 01e"));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->events, (std::vector<FastPathInputEvent>{FastPathScancodeEvent{0, 0x1E}}));
}

TEST(FastPathInput, EventCountPlacement) {
  struct Case {
    size_t count;
    bool in_header;
  } cases[] = {{1, true}, {15, true}, {16, false}, {255, false}};
  for (const auto& c : cases) {
    std::vector<FastPathInputEvent> events(c.count, FastPathSyncEvent{1});
    Bytes b = encode(events);
    const size_t header_count = (b[0] >> 2) & 0xF;
    if (c.in_header) {
      EXPECT_EQ(header_count, c.count);
    } else {
      EXPECT_EQ(header_count, 0u);
      const size_t len_bytes = (b[1] & 0x80) ? 2 : 1;
      EXPECT_EQ(b[1 + len_bytes], c.count);
    }
    auto back = decode_fastpath_input(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->events.size(), c.count);
  }
  std::vector<FastPathInputEvent> too_many(256, FastPathSyncEvent{});
  EXPECT_FALSE(encode_fastpath_input(too_many));
  // No events at all: the count byte says 0.
  Bytes empty = encode({});
  EXPECT_EQ(base::to_hex(empty), "000300");
  ASSERT_TRUE(decode_fastpath_input(empty));
}

TEST(FastPathInput, LengthFieldInOneOrTwoBytes) {
  // Sync events are one byte each: with the count in its own byte, total = 3 + n (1-byte
  // length) or 4 + n (2-byte length).
  struct Case {
    size_t events;
    size_t total;
    bool two_bytes;
  } cases[] = {{124, 127, false}, {125, 129, true}, {255, 259, true}};
  for (const auto& c : cases) {
    std::vector<FastPathInputEvent> events(c.events, FastPathSyncEvent{});
    Bytes b = encode(events);
    EXPECT_EQ(b.size(), c.total);
    EXPECT_EQ((b[1] & 0x80) != 0, c.two_bytes);
    const size_t len = c.two_bytes ? (((b[1] & 0x7F) << 8) | b[2]) : b[1];
    EXPECT_EQ(len, c.total);
  }
}

TEST(FastPathInput, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    const char* hex;
    const char* expect;
  } cases[] = {
      {"empty", "", "fpInputHeader"},
      {"length missing", "04", "length1"},
      {"length beyond input", "0408001e", "length: 8 does not match"},
      {"length below header", "0401", "length: 1 does not match"},
      {"encrypted", "840c0000000000000000001e", "encrypted"},
      {"not fast-path action", "0704001e", "action"},
      {"event cut short", "0405200008", "xPos"},
      {"unknown event code", "0403e0", "unknown eventCode 7"},
      {"count beyond bytes", "0004ff00", "numEvents: 255 events do not fit"},
      {"second event cut", "0805001e00", "event 2 of 2"},
  };
  std::vector<FastPathInputEvent> out{FastPathSyncEvent{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = decode_fastpath_input_into(base::from_hex(c.hex), out);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().to_string().find(c.expect), std::string::npos) << st.error().to_string();
    EXPECT_TRUE(out.empty());
  }
}

TEST(FastPathInput, EveryTruncationFails) {
  Bytes b = encode({FastPathMouseEvent{kPtrFlagsMove, 1, 2}, FastPathQoeTimestampEvent{7},
                    FastPathUnicodeEvent{0, 65}});
  for (size_t cut = 0; cut < b.size(); ++cut)
    EXPECT_FALSE(decode_fastpath_input(base::ByteView(b).first(cut))) << cut;
}

TEST(FastPathInput, ReusedVectorKeepsItsCapacity) {
  std::vector<FastPathInputEvent> events(12, FastPathMouseEvent{kPtrFlagsMove, 5, 6});
  Bytes b = encode(events);
  std::vector<FastPathInputEvent> out;
  ASSERT_TRUE(decode_fastpath_input_into(b, out));
  const auto* data = out.data();
  ASSERT_TRUE(decode_fastpath_input_into(b, out));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, events);
}

// The client's mouse mapping relies on these wire values for wheel events.
TEST(FastPathInput, WheelFlagsOnTheWire) {
  for (auto [wheel, flags] : std::vector<std::pair<std::int16_t, std::uint16_t>>{
           {-120, 0x0388}, {120, 0x0278}, {-1, 0x03FF}, {255, 0x02FF}, {256, 0x0200}}) {
    Bytes b = encode({FastPathMouseEvent{wheel_flags(wheel), 10, 20}});
    auto back = decode_fastpath_input(b);
    ASSERT_TRUE(back);
    const auto& m = std::get<FastPathMouseEvent>(back->events[0]);
    EXPECT_EQ(m.pointer_flags, flags);
  }
}

}  // namespace
