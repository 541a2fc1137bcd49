// The knob reader family: every reader's parse rules and defaults, on values from the overlay
// and from the real environment.
#include "common/base/knobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>

#include "common/base/env.hpp"

namespace base::knobs {
namespace {

constexpr const char* kVar = "QUORIX_TEST_KNOB";
const std::optional<std::string> kUnset = std::nullopt;
const std::string kNotUtf8 = "1\xff";

// Sets (or clears) the knob through the overlay, the way the settings file does.
void set_knob(const std::optional<std::string>& v) {
  ::unsetenv(kVar);
  if (v)
    env::set_overlay({{kVar, *v}});
  else
    env::clear_overlay();
}

template <class T>
struct Case {
  std::optional<std::string> value;
  T expected;
};

template <class T>
void run_table(const char* reader, const std::vector<Case<T>>& cases,
               const std::function<T()>& read) {
  for (const auto& c : cases) {
    set_knob(c.value);
    EXPECT_EQ(read(), c.expected) << reader
                                  << " value=" << (c.value ? "\"" + *c.value + "\"" : "<unset>");
  }
  env::clear_overlay();
}

TEST(Knobs, Trim) {
  EXPECT_EQ(trim(" \t\n\v\f\r12\r\n"), "12");
  EXPECT_EQ(trim("\u00a0\u3000\u2000\u200a12\u2028\u2029\u202f\u205f\u1680\u0085"), "12");
  EXPECT_EQ(trim("1 2"), "1 2");
  EXPECT_EQ(trim("\u200b1"), "\u200b1");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Knobs, NumberSyntax) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {" 1", std::nullopt},
      {"١٢", std::nullopt},  // non-ASCII digits
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_unsigned(text, UINT64_MAX), expected) << text;
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(parse_unsigned("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("65536", 65535), std::nullopt);
}

TEST(Knobs, Flags) {
  const std::vector<Case<bool>> on_when_unset = {
      {kUnset, true},   {"", false},       {"0", false},
      {"no", false},    {"off", false},    {"false", false},
      {" OFF ", false}, {"False", false},  {"\u00a0no\u3000", false},
      {"1", true},      {"yes", true},     {"true", true},
      {"on", true},     {"enabled", true}, {"disabled", true},
      {"2", true},      {kNotUtf8, true},
  };
  run_table<bool>("env_flag", on_when_unset, [] { return env_flag(kVar); });
  std::vector<Case<bool>> off_when_unset = on_when_unset;
  off_when_unset[0].expected = false;
  off_when_unset.back().expected = false;  // not UTF-8 counts as unset
  run_table<bool>("env_flag_off", off_when_unset, [] { return env_flag_off(kVar); });
}

TEST(Knobs, Numbers) {
  run_table<std::uint64_t>("env_u64",
                           {{kUnset, 10},
                            {"", 10},
                            {"  ", 10},
                            {"+12", 12},
                            {"12 ", 12},
                            {"\t12\n", 12},
                            {"0", 0},
                            {"1_0", 10},
                            {"-5", 10},
                            {"0x1f", 10},
                            {"12abc", 10},
                            {"18446744073709551615", UINT64_MAX},
                            {"18446744073709551616", 10},
                            {kNotUtf8, 10}},
                           [] { return env_u64(kVar, 10); });
  run_table<std::uint32_t>("env_u32",
                           {{kUnset, 8000},
                            {"0", 0},
                            {"4294967295", 4294967295u},
                            {"4294967296", 8000},
                            {" 7 ", 7},
                            {"7.0", 8000},
                            {kNotUtf8, 8000}},
                           [] { return env_u32(kVar, 8000); });
  run_table<std::uint32_t>(
      "env_u32_nonzero",
      {{kUnset, 24}, {"0", 24}, {"+0", 24}, {"1", 1}, {"x", 24}, {"4294967296", 24}},
      [] { return env_u32_nonzero(kVar, 24); });
  using std::chrono::milliseconds;
  run_table<milliseconds>("env_millis",
                          {{kUnset, milliseconds(500)},
                           {"0", milliseconds(0)},
                           {" 250", milliseconds(250)},
                           {"1s", milliseconds(500)},
                           {"-1", milliseconds(500)}},
                          [] { return env_millis(kVar, 500); });
  run_table<milliseconds>("env_millis_nonzero",
                          {{kUnset, milliseconds(3000)},
                           {"0", milliseconds(3000)},
                           {"10", milliseconds(10)},
                           {"", milliseconds(3000)}},
                          [] { return env_millis_nonzero(kVar, 3000); });
}

TEST(Knobs, LogLimitsDoNotTrim) {
  run_table<std::uint64_t>("env_log_max_bytes",
                           {{kUnset, 10485760},
                            {"0", 10485760},
                            {"1000", 1000},
                            {"+1000", 1000},
                            {" 500", 10485760},
                            {"500 ", 10485760},
                            {"big", 10485760},
                            {"", 10485760},
                            {kNotUtf8, 10485760}},
                           [] { return env_log_max_bytes(kVar); });
  run_table<std::uint64_t>("env_log_max_files",
                           {{kUnset, 5}, {"0", 0}, {"2", 2}, {" 3", 5}, {"3\n", 5}, {"-1", 5}},
                           [] { return env_log_max_files(kVar); });
}

TEST(Knobs, InlineSwitches) {
  run_table<bool>("one_or_true",
                  {{kUnset, false},
                   {"1", true},
                   {"true", true},
                   {"TRUE", true},
                   {"tRuE", true},
                   {"yes", false},
                   {" 1", false},
                   {"on", false},
                   {"", false}},
                  [] { return one_or_true(kVar); });
  run_table<bool>("not_zero_or_false",
                  {{kUnset, true},
                   {"0", false},
                   {"false", false},
                   {"FALSE", false},
                   {"off", true},
                   {"no", true},
                   {"", true},
                   {" 0", true},
                   {kNotUtf8, true}},
                  [] { return not_zero_or_false(kVar); });
  run_table<bool>("auto_reconnect_switch",
                  {{kUnset, true},
                   {"0", false},
                   {"false", false},
                   {"FALSE", false},
                   {"False", true},
                   {"no", true},
                   {"", true}},
                  [] { return auto_reconnect_switch(kVar); });
  run_table<bool>("reactivate_switch",
                  {{kUnset, true},
                   {"off", false},
                   {" off ", false},
                   {"no", false},
                   {"0", false},
                   {"false", false},
                   {"OFF", true},
                   {"False", true},
                   {"", true},
                   {"yes", true}},
                  [] { return reactivate_switch(kVar); });
  for (bool def : {true, false}) {
    run_table<bool>("health_switch",
                    {{kUnset, def},
                     {"1", true},
                     {" ON ", true},
                     {"Yes", true},
                     {"TRUE", true},
                     {"0", false},
                     {"No", false},
                     {"off", false},
                     {"FALSE", false},
                     {"maybe", def},
                     {"", def},
                     {kNotUtf8, def}},
                    [def] { return health_switch(kVar, def); });
  }
}

TEST(Knobs, CountsPortsAndPaths) {
  run_table<std::optional<std::uint64_t>>(
      "optional_count", {{kUnset, std::nullopt}, {"0", 0}, {" 16 ", 16}, {"x", std::nullopt}},
      [] { return optional_count(kVar); });
  run_table<std::uint16_t>("env_port",
                           {{kUnset, 40245},
                            {"0", 0},
                            {"65535", 65535},
                            {"65536", 40245},
                            {"70000", 40245},
                            {" 8080 ", 8080},
                            {"-1", 40245}},
                           [] { return env_port(kVar, 40245); });
  // Paths and passed-on values are taken as they stand, even when they are not UTF-8.
  run_table<std::optional<std::string>>(
      "env_path", {{kUnset, std::nullopt}, {kNotUtf8, kNotUtf8}, {" a ", " a "}},
      [] { return env_path(kVar); });
}

TEST(Knobs, Decimals) {
  auto unit = [](float v) { return v > 0.0f && v < 1.0f; };
  run_table<float>("env_f32",
                   {{kUnset, 0.7f},
                    {"0.5", 0.5f},
                    {" .25 ", 0.25f},
                    {"5e-1", 0.5f},
                    {"+0.5", 0.5f},
                    {"1", 0.7f},
                    {"1.5", 0.7f},
                    {"0", 0.7f},
                    {"nan", 0.7f},
                    {"NaN", 0.7f},
                    {"-0.5", 0.7f},
                    {"0.5x", 0.7f},
                    {"0x0.8p0", 0.7f},
                    {".", 0.7f},
                    {"1e", 0.7f},
                    {"", 0.7f},
                    {"5.", 0.7f}},
                   [&] { return env_f32(kVar, 0.7f, unit); });
  run_table<double>("env_f64",
                    {{kUnset, 100.0},
                     {"250", 250.0},
                     {"inf", INFINITY},
                     {"Infinity", INFINITY},
                     {"-inf", 100.0},
                     {"1e400", INFINITY},
                     {"1e-400", 100.0},
                     {"0", 100.0},
                     {"3.", 3.0}},
                    [] { return env_f64(kVar, 100.0, [](double v) { return v > 0.0; }); });
  EXPECT_EQ(parse_f64("5."), 5.0);
  EXPECT_EQ(parse_f64("-2.5E+2"), -250.0);
  EXPECT_FALSE(parse_f64("e5").has_value());
  EXPECT_FALSE(parse_f64("inf inity").has_value());
}

TEST(Knobs, OverlayWinsAndRealEnvironmentIsRead) {
  ::setenv(kVar, "7", 1);
  env::clear_overlay();
  EXPECT_EQ(env_u64(kVar, 1), 7u);
  env::set_overlay({{kVar, "9"}});
  EXPECT_EQ(env_u64(kVar, 1), 9u);
  env::clear_overlay();
  ::setenv(kVar, "\xc3\x28", 1);  // invalid UTF-8 in the real environment
  EXPECT_EQ(env_u64(kVar, 1), 1u);
  EXPECT_TRUE(env_flag(kVar));
  ::setenv(kVar, "0", 1);
  set_env_on(kVar);  // replaces the inherited value without touching the process environment
  EXPECT_TRUE(env_flag_off(kVar));
  EXPECT_STREQ(::getenv(kVar), "0");
  ::unsetenv(kVar);
  env::clear_overlay();
}

}  // namespace
}  // namespace base::knobs
