// RotatingFile on real files with small limits: the live file plus exactly k archives, ".1"
// newest, k = 0 and k = 1, gaps in the archive numbers, reopening, and failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "server/src/logging.hpp"
#include "tests/logging/test_util.hpp"

namespace quorix::logging {
namespace {

using test::dir_names;
using test::lines_of;
using test::read_file;
using test::TempDir;

std::string event_line(int seq) {
  return fmt::format("event {:05} {}\n", seq, std::string(40, 'x'));
}

// The first sequence number in a file.
int first_seq(const std::string& text) { return std::stoi(text.substr(6, 5)); }

TEST(RotatingFile, KeepsLiveFileAndExactlyKArchives) {
  struct Case {
    std::uint64_t max_files;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {2, {"app.log", "app.log.1", "app.log.2"}},
      {1, {"app.log", "app.log.1"}},
      {0, {"app.log"}},
      {5, {"app.log", "app.log.1", "app.log.2", "app.log.3", "app.log.4", "app.log.5"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto f = RotatingFile::open(dir.path(), "app.log", 1000, c.max_files);
    ASSERT_TRUE(f.ok());
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*f)->write(event_line(i)).ok());
    EXPECT_EQ(dir_names(dir.path()), c.names) << "k=" << c.max_files;
    for (const auto& n : c.names) {
      auto size = std::filesystem::file_size(dir.path() / n);
      EXPECT_LE(size, 1000u) << n;
      EXPECT_GT(size, 0u) << n;
    }
    // Archive 1 is newer than archive 2 and so on; the live file is the newest of all.
    int previous = 1 << 30;
    for (const auto& n : c.names) {
      int seq = first_seq(read_file(dir.path() / n));
      EXPECT_LT(seq, previous) << n;
      previous = seq;
    }
    // No event is split between files: every line is whole.
    for (const auto& n : c.names)
      for (const auto& line : lines_of(read_file(dir.path() / n)))
        EXPECT_EQ(line.size() + 1, event_line(0).size());
    // The live file holds the last event.
    auto live = lines_of(read_file(dir.path() / "app.log"));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back() + "\n", event_line(399));
  }
}

TEST(RotatingFile, ArchiveCountZeroRestartsTheLiveFile) {
  TempDir dir;
  auto f = RotatingFile::open(dir.path(), "quorix.log", 100, 0).value();
  std::string a(60, 'a'), b(60, 'b');
  ASSERT_TRUE(f->write(a + "\n").ok());
  ASSERT_TRUE(f->write(b + "\n").ok());
  EXPECT_EQ(read_file(dir.path() / "quorix.log"), b + "\n");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"quorix.log"});
  EXPECT_EQ(f->size(), 61u);
}

TEST(RotatingFile, ShiftsAroundMissingArchive) {
  TempDir dir;
  auto p = [&](const std::string& n) { return dir.path() / n; };
  for (auto [n, text] : {std::pair{"q.log.1", "one"},
                         {"q.log.2", "two"},
                         {"q.log.4", "four"},
                         {"q.log", "live-content-that-is-long"}}) {
    std::ofstream(p(n)) << text;
  }
  // Files that only look like archives are left alone.
  std::ofstream(p("q.log.01")) << "not an archive";
  std::ofstream(p("q.log.x")) << "not an archive";
  auto f = RotatingFile::open(dir.path(), "q.log", 30, 5).value();
  EXPECT_EQ(f->size(), 25u);  // counts from the existing size
  ASSERT_TRUE(f->write("next event\n").ok());
  EXPECT_EQ(read_file(p("q.log")), "next event\n");
  EXPECT_EQ(read_file(p("q.log.1")), "live-content-that-is-long");
  EXPECT_EQ(read_file(p("q.log.2")), "one");
  EXPECT_EQ(read_file(p("q.log.3")), "two");
  EXPECT_FALSE(std::filesystem::exists(p("q.log.4")));
  EXPECT_EQ(read_file(p("q.log.5")), "four");
  EXPECT_EQ(read_file(p("q.log.01")), "not an archive");

  // The oldest archive is replaced at the next rotation; a huge archive count is no slower.
  auto g = RotatingFile::open(dir.path(), "q.log", 5, UINT64_MAX).value();
  ASSERT_TRUE(g->write("again\n").ok());
  EXPECT_EQ(read_file(p("q.log.6")), "four");
  EXPECT_EQ(read_file(p("q.log.1")), "next event\n");
}

TEST(RotatingFile, OversizedEventGoesIntoEmptyFile) {
  TempDir dir;
  auto f = RotatingFile::open(dir.path(), "big.log", 10, 3).value();
  std::string big(50, 'z');
  ASSERT_TRUE(f->write(big).ok());  // empty file: no rotation, the file exceeds the limit
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"big.log"});
  ASSERT_TRUE(f->write("small").ok());  // now it rotates first
  EXPECT_EQ(read_file(dir.path() / "big.log"), "small");
  EXPECT_EQ(read_file(dir.path() / "big.log.1"), big);
}

TEST(RotatingFile, OpenFailsAndRotationFailureKeepsWriting) {
  TempDir dir;
  auto missing = RotatingFile::open(dir.path() / "nope", "x.log", 10, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("os error"), std::string::npos);

  auto f = RotatingFile::open(dir.path(), "x.log", 10, 1).value();
  ASSERT_TRUE(f->write("0123456789").ok());
  // Archive 1 is a non-empty directory, so renaming the live file onto it fails (even for root).
  std::filesystem::create_directories(dir.path() / "x.log.1" / "blocker");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f->write("abc").ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("quorix: log rotation failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos);
  std::filesystem::remove_all(dir.path() / "x.log.1");
  EXPECT_EQ(read_file(dir.path() / "x.log"), "0123456789abc");
  EXPECT_EQ(f->size(), 13u);  // not reset: the next event tries again
  ASSERT_TRUE(f->write("d").ok());
  EXPECT_EQ(read_file(dir.path() / "x.log"), "d");
}

}  // namespace
}  // namespace quorix::logging
