#include "common/base/error.hpp"

#include <gtest/gtest.h>

#include "common/base/result.hpp"

namespace {

using base::Error;
using base::Result;

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::msg("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  int x = KX_TRY_CTX(parse_positive(v), "doubling");
  return 2 * x;
}

TEST(Error, ReportFormats) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("CGError 1001").context("parking the virtual display at the corner"),
       "Error: parking the virtual display at the corner\n\nCaused by:\n    CGError 1001\n"},
      {Error("root").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
  };
  for (auto& c : cases) EXPECT_EQ(base::format_report(c.err), c.want);
}

TEST(Error, ChainAndTry) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "doubling");
  EXPECT_EQ(bad.error().root(), "-1 is not positive");
  EXPECT_EQ(bad.error().to_string(), "doubling: -1 is not positive");
  EXPECT_EQ(fmt::format("{}", bad.error()), "doubling: -1 is not positive");
}

TEST(Error, CodeSurvivesContext) {
  Error e = Error("x").with_code(7);
  EXPECT_EQ(std::move(e).context("y").code(), 7);
}

}  // namespace
