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

  // Read from the oldest archive to the live file, each thread's events come in the order it
  // logged them: a rotation never lets a later event land in an older file.
  std::vector<std::string> in_age_order;
  std::size_t archives = 0;
  while (std::filesystem::exists(dir.path() / fmt::format("c.log.{}", archives + 1))) ++archives;
  for (std::size_t i = archives; i >= 1; --i) in_age_order.push_back(fmt::format("c.log.{}", i));
  in_age_order.push_back("c.log");
  std::vector<int> last(kThreads, -1);
  for (const auto& name : in_age_order) {
    for (const auto& line : test::lines_of(test::read_file(dir.path() / name))) {
      int t = std::stoi(line.substr(1, line.find(' ') - 1));
      int e = std::stoi(line.substr(line.find(" e") + 2, 4));
      EXPECT_GT(e, last[static_cast<std::size_t>(t)]) << name << ": " << line;
      last[static_cast<std::size_t>(t)] = e;
    }
  }
}

}  // namespace
}  // namespace quorix::logging
