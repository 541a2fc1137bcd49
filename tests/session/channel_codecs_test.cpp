#include <gtest/gtest.h>

#include "common/rdp/disp/disp.hpp"
#include "common/rdp/echo/echo.hpp"

namespace {

TEST(DisplayControl, CapsBytes) {
  auto caps = rdp::disp::encode_caps({});
  EXPECT_EQ(base::to_hex(caps), "050000001400000001000000000f000060090000");
  auto back = rdp::disp::decode_caps(caps);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->max_monitor_area_factor_b, 2400u);
}

TEST(DisplayControl, MonitorLayoutRoundTripAndErrors) {
  rdp::disp::MonitorLayoutPdu layout;
  layout.monitors.push_back({1, 0, 0, 1920, 1080, 0, 0, 0, 100, 100});
  layout.monitors.push_back({0, -1280, 0, 1280, 1024, 0, 0, 90, 100, 100});
  auto bytes = rdp::disp::encode_monitor_layout(layout);
  ASSERT_EQ(bytes.size(), 16u + 80u);
  auto back = rdp::disp::decode_monitor_layout(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->monitors.size(), 2u);
  EXPECT_TRUE(back->monitors[0].is_primary());
  EXPECT_EQ(back->monitors[1].left, -1280);

  auto truncated = bytes;
  truncated.resize(50);
  EXPECT_FALSE(rdp::disp::decode_monitor_layout(truncated));
  auto huge = bytes;
  huge[12] = 0xFF;  // NumMonitors = 255
  EXPECT_FALSE(rdp::disp::decode_monitor_layout(huge));
  auto wrong_type = bytes;
  wrong_type[0] = 5;
  EXPECT_FALSE(rdp::disp::decode_monitor_layout(wrong_type));
}

TEST(Echo, ResponseEchoesRequest) {
  base::Bytes payload = {9, 8, 7};
  auto req = rdp::echo::echo_request(payload);
  auto bytes = rdp::encode_to_vec(*req);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, payload);
  EXPECT_EQ(*rdp::echo::decode_echo_response(payload), payload);
}

}  // namespace
