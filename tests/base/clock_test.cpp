#include "common/base/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clock, ManualClockAdvancesBoth) {
  base::ManualClock c;
  auto m0 = c.now();
  auto w0 = c.wall_now();
  c.advance(std::chrono::seconds(30));
  EXPECT_EQ(c.now() - m0, std::chrono::seconds(30));
  EXPECT_EQ(c.wall_now() - w0, std::chrono::seconds(30));
  auto real = base::system_clock().now();
  EXPECT_LE(real, std::chrono::steady_clock::now());
}

}  // namespace
