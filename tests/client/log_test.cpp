// The client's log filter and record format.
#include "client/src/log.hpp"

#include <gtest/gtest.h>

namespace {

using base::log::Level;
using kx_rdp::log::parse_filter;

TEST(ClientLog, FilterDirectives) {
  std::vector<std::string> invalid;
  auto f =
      parse_filter("warn, kx_rdp=debug ,kx_rdp::session=off,rdp=5,bad=loud,nonsense,,x=", &invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"bad=loud", "nonsense", "x="}));
  EXPECT_TRUE(f.enabled(Level::Warn, "other"));
  EXPECT_FALSE(f.enabled(Level::Info, "other"));
  EXPECT_TRUE(f.enabled(Level::Debug, "kx_rdp::driver"));
  EXPECT_FALSE(f.enabled(Level::Trace, "kx_rdp::driver"));
  EXPECT_FALSE(f.enabled(Level::Error, "kx_rdp::session"));
  EXPECT_FALSE(f.enabled(Level::Error, "kx_rdp::session::x"));
  EXPECT_TRUE(f.enabled(Level::Trace, "rdp::core"));
}

TEST(ClientLog, NumericLevelsAndDefault) {
  struct Case {
    const char* filter_text;
    Level level;
    bool on;
  };
  const Case cases[] = {
      {"0", Level::Error, false},
      {"1", Level::Error, true},
      {"1", Level::Warn, false},
      {"2", Level::Warn, true},
      {"3", Level::Info, true},
      {"3", Level::Debug, false},
      {"4", Level::Debug, true},
      {"5", Level::Trace, true},
      {"off", Level::Error, false},
      {"", Level::Error, true},
      {"", Level::Warn, false},
      {"kx_rdp=trace", Level::Error, true},
      {"kx_rdp=trace", Level::Warn, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_filter(c.filter_text).enabled(c.level, "other"), c.on) << c.filter_text;
}

TEST(ClientLog, RecordFormat) {
  base::log::Field fields[] = {base::log::kv("host", "a b\n"), base::log::kv("port", 3389),
                               base::log::kv("ok", true)};
  base::log::Event e{Level::Info, "kx_rdp::main", "hello", fields};
  std::string line = kx_rdp::log::format_record(e);
  ASSERT_GT(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), "  INFO kx_rdp::main: hello host=\"a b\\n\" port=3389 ok=true");
}

}  // namespace
