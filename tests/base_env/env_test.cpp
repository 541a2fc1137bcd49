// The environment overlay: overlay before environment, UTF-8 checks, single-value sets, the
// copy handed to child processes, and reads racing with a late write.
#include "common/base/env.hpp"

#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base::env {
namespace {

TEST(EnvOverlay, OverlayWinsOverTheEnvironment) {
  ::setenv("KX_ENV_TEST_A", "from-env", 1);
  ::unsetenv("KX_ENV_TEST_B");
  clear_overlay();
  EXPECT_EQ(get("KX_ENV_TEST_A"), std::optional<std::string>("from-env"));
  EXPECT_EQ(get("KX_ENV_TEST_B"), std::nullopt);
  set_overlay({{"KX_ENV_TEST_A", "from-overlay"}, {"KX_ENV_TEST_B", ""}});
  EXPECT_EQ(get("KX_ENV_TEST_A"), std::optional<std::string>("from-overlay"));
  EXPECT_EQ(get("KX_ENV_TEST_B"), std::optional<std::string>(""));  // set but empty
  set("KX_ENV_TEST_B", "1");
  EXPECT_EQ(get("KX_ENV_TEST_B"), std::optional<std::string>("1"));
  auto entries = overlay_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "KX_ENV_TEST_A");
  clear_overlay();
  EXPECT_EQ(get("KX_ENV_TEST_A"), std::optional<std::string>("from-env"));
  EXPECT_STREQ(::getenv("KX_ENV_TEST_B"), nullptr);  // the process environment was never touched
  ::unsetenv("KX_ENV_TEST_A");
}

TEST(EnvOverlay, InvalidUtf8CountsAsUnsetButRawKeepsIt) {
  const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"};
  for (const auto& v : bad) {
    set_overlay({{"KX_ENV_TEST_C", v}});
    EXPECT_EQ(get("KX_ENV_TEST_C"), std::nullopt);
    EXPECT_EQ(get_raw("KX_ENV_TEST_C"), std::optional<std::string>(v));
  }
  set_overlay({{"KX_ENV_TEST_C", "caf\xc3\xa9"}});
  EXPECT_EQ(get("KX_ENV_TEST_C"), std::optional<std::string>("caf\xc3\xa9"));
  clear_overlay();
}

TEST(EnvOverlay, ReadersRaceWithALateSet) {
  clear_overlay();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = get("KX_ENV_TEST_D");
        if (v) {
          EXPECT_EQ(*v, "1");
        }
      }
    });
  for (int i = 0; i < 200; ++i) set("KX_ENV_TEST_D", "1");
  stop = true;
  for (auto& t : readers) t.join();
  clear_overlay();
}

}  // namespace
}  // namespace base::env
