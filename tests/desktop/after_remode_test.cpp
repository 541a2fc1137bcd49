// The follow-up of a live re-mode with recording stand-ins for the sleeps, the window sweeps and
// the headless mode's re-assertion: the timings and order, and the log line only when a sweep
// moved a window.
#include "server/src/desktop/after_remode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/credentials/log_capture.hpp"

namespace quorix {
namespace {

TEST(ReassertAfterRemode, SleepsSweepsAndReassertsInOrder) {
  struct Case {
    std::size_t first, second;
    bool with_reassert;  // false: detach mode, nothing to re-assert
    bool logged;
  };
  for (const Case c : {Case{2, 0, true, true}, Case{0, 3, true, true}, Case{0, 0, true, false},
                       Case{1, 1, false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.first << "," << c.second << " reassert " << c.with_reassert);
    kx_test::CapturingSink sink;
    std::vector<std::string> steps;
    std::vector<std::size_t> sweeps{c.first, c.second};
    RemodeFollowUp f;
    f.sleep = [&](std::chrono::milliseconds d) {
      steps.push_back("sleep " + std::to_string(d.count()));
    };
    f.gather = [&](platform::DisplayId id) {
      steps.push_back("gather " + std::to_string(id));
      auto n = sweeps.front();
      sweeps.erase(sweeps.begin());
      return n;
    };
    if (c.with_reassert) f.reassert = [&] { steps.push_back("reassert"); };
    reassert_after_remode(f, 7);
    std::vector<std::string> want{"sleep 700", "gather 7", "reassert",  "sleep 1000",
                                  "gather 7",  "reassert", "sleep 400", "reassert"};
    if (!c.with_reassert) std::erase(want, std::string("reassert"));
    EXPECT_EQ(steps, want);
    const std::string line = "gathered stranded windows after live resize (two sweeps)";
    EXPECT_EQ(sink.contains(line), c.logged);
    if (c.logged) {
      EXPECT_TRUE(sink.contains("first=" + std::to_string(c.first)));
      EXPECT_TRUE(sink.contains("second=" + std::to_string(c.second)));
      EXPECT_TRUE(sink.contains("display_id=7"));
    }
  }
}

}  // namespace
}  // namespace quorix
