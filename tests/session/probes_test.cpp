#include <gtest/gtest.h>

#include "server/rdp/server/autodetect.hpp"
#include "server/rdp/server/echo.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Echo, MatchesAnswersInSendOrder) {
  base::ManualClock clock;
  tessel::EchoServerHandle handle(clock);
  tessel::EchoDvcBridge bridge(handle);
  base::Bytes p = {1, 2, 3};
  handle.on_request_sent(p);
  clock.advance(5ms);
  handle.on_request_sent(p);
  clock.advance(10ms);
  ASSERT_TRUE(bridge.process(0, p));
  ASSERT_TRUE(bridge.process(0, p));
  base::Bytes longer = {1, 2, 3, 4};  // differs by one trailing byte: no measurement
  handle.on_request_sent(p);
  ASSERT_TRUE(bridge.process(0, longer));
  auto m = handle.drain_measurements();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].round_trip, 15ms);  // the first answer matches the first send
  EXPECT_EQ(m[1].round_trip, 10ms);
  EXPECT_EQ(handle.pending_count(), 1u);
  EXPECT_EQ(bridge.channel_name(), "ECHO");
  auto req = tessel::build_echo_request(p);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)->size(), 3u);
}

TEST(AutoDetect, SequenceWrapsAndProbesExpire) {
  base::ManualClock clock;
  tessel::AutoDetectManager m(clock);
  EXPECT_EQ(m.send_rtt_request().sequence_number, 0);
  for (int i = 1; i < 65536; ++i) m.send_rtt_request();
  auto again = m.send_rtt_request();
  EXPECT_EQ(again.sequence_number, 0);
  EXPECT_EQ(again.request_type, 0x0001);

  tessel::AutoDetectManager fresh(clock);
  fresh.expire_stale_probes(30s);  // empty: nothing happens
  fresh.send_rtt_request();
  clock.advance(1ms);
  fresh.send_rtt_request();
  clock.advance(30s - 1ms);
  fresh.expire_stale_probes(30s);  // exactly 30 s old goes, 29.999 s old stays
  ASSERT_EQ(fresh.pending().size(), 1u);
  EXPECT_EQ(fresh.pending()[0].sequence_number, 1);
}

}  // namespace
