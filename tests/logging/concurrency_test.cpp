// Many threads logging into one small rotating file: every event lands whole in exactly one
// file, no file passes the limit, and rotation happens at event boundaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/src/logging.hpp"
#include "tests/logging/test_util.hpp"

namespace quorix::logging {
namespace {

TEST(RotatingFileConcurrency, EventsStayWholeAcrossRotations) {
  test::TempDir dir;
  constexpr int kThreads = 8, kPer = 400;
  // Enough archives that nothing is lost, so every event can be counted afterwards.
  auto f = RotatingFile::open(dir.path(), "c.log", 2000, 100000).value();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        std::string line = fmt::format("t{} e{:04} {}\n", t, i,
                                       std::string(static_cast<std::size_t>(i % 50), '.'));
        ASSERT_TRUE(f->write(line).ok());
      }
    });
  for (auto& t : ts) t.join();
  std::set<std::string> seen;
  for (const auto& name : test::dir_names(dir.path())) {
    auto text = test::read_file(dir.path() / name);
    EXPECT_LE(text.size(), 2000u) << name;
    EXPECT_EQ(text.back(), '\n');
    for (const auto& line : test::lines_of(text)) {
      ASSERT_EQ(line[0], 't') << name << ": " << line;
      EXPECT_TRUE(seen.insert(line.substr(0, line.find(' ', 3))).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPer));
}

}  // namespace
}  // namespace quorix::logging
