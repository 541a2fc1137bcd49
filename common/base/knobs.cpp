#include "common/base/knobs.hpp"

#include "common/base/utf16.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "common/base/env.hpp"

namespace base::knobs {
namespace {




char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::uint64_t> read_trimmed_number(std::string_view name, std::uint64_t max) {
  auto v = env::get(name);
  if (!v) return std::nullopt;
  return parse_unsigned(trim(*v), max);
}

// Checks the decimal grammar; returns the text from_chars should see (sign handled by caller).
bool valid_decimal(std::string_view s) {
  if (s.empty()) return false;
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!valid_decimal(s)) return std::nullopt;
  F value{};
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    value = std::numeric_limits<F>::infinity();
  } else if (iequals(s, "nan")) {
    value = std::numeric_limits<F>::quiet_NaN();
  } else {
    auto [p, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity and underflow as (nearly) zero, like ordinary float parsing.
      std::string copy(s);
      if constexpr (std::is_same_v<F, float>)
        value = std::strtof(copy.c_str(), nullptr);
      else
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || p != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool parse_switch(std::string_view s) {
  std::string v = lower(trim(s));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

bool env_flag(std::string_view name) {
  auto v = env::get(name);
  return v ? parse_switch(*v) : true;
}

bool env_flag_off(std::string_view name) {
  auto v = env::get(name);
  return v ? parse_switch(*v) : false;
}

std::uint64_t env_u64(std::string_view name, std::uint64_t def) {
  return read_trimmed_number(name, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

std::uint32_t env_u32(std::string_view name, std::uint32_t def) {
  auto v = read_trimmed_number(name, std::numeric_limits<std::uint32_t>::max());
  return v ? static_cast<std::uint32_t>(*v) : def;
}

std::uint32_t env_u32_nonzero(std::string_view name, std::uint32_t def) {
  std::uint32_t v = env_u32(name, def);
  return v == 0 ? def : v;
}

// Durations are held as signed 64-bit milliseconds; larger values saturate.
static std::chrono::milliseconds to_millis(std::uint64_t v) {
  constexpr auto max =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(v > max ? max : v));
}

std::chrono::milliseconds env_millis(std::string_view name, std::uint64_t def_ms) {
  return to_millis(env_u64(name, def_ms));
}

std::chrono::milliseconds env_millis_nonzero(std::string_view name, std::uint64_t def_ms) {
  std::uint64_t v = env_u64(name, def_ms);
  return to_millis(v == 0 ? def_ms : v);
}

std::uint64_t env_log_max_bytes(std::string_view name) {
  auto v = env::get(name);
  if (!v) return kDefaultLogMaxBytes;
  auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
  return (n && *n != 0) ? *n : kDefaultLogMaxBytes;
}

std::uint64_t env_log_max_files(std::string_view name) {
  auto v = env::get(name);
  if (!v) return kDefaultLogMaxFiles;
  return parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max())
      .value_or(kDefaultLogMaxFiles);
}

void set_env_on(std::string_view name) { env::set(name, "1"); }

bool one_or_true(std::string_view name) {
  auto v = env::get(name);
  return v && (*v == "1" || iequals(*v, "true"));
}

bool not_zero_or_false(std::string_view name) {
  auto v = env::get(name);
  return !(v && (*v == "0" || iequals(*v, "false")));
}

bool auto_reconnect_switch(std::string_view name) {
  auto v = env::get(name);
  return !(v && (*v == "0" || *v == "false" || *v == "FALSE"));
}

bool reactivate_switch(std::string_view name) {
  auto v = env::get(name);
  if (!v) return true;
  auto t = trim(*v);
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

bool health_switch(std::string_view name, bool def) {
  auto v = env::get(name);
  if (!v) return def;
  std::string t = lower(trim(*v));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return def;
}

std::optional<std::uint64_t> optional_count(std::string_view name) {
  return read_trimmed_number(name, std::numeric_limits<std::uint64_t>::max());
}

float env_f32(std::string_view name, float def, bool (*in_range)(float)) {
  auto v = env::get(name);
  if (!v) return def;
  auto f = parse_f32(trim(*v));
  return (f && !std::isnan(*f) && in_range(*f)) ? *f : def;
}

double env_f64(std::string_view name, double def, bool (*in_range)(double)) {
  auto v = env::get(name);
  if (!v) return def;
  auto f = parse_f64(trim(*v));
  return (f && !std::isnan(*f) && in_range(*f)) ? *f : def;
}

std::uint16_t env_port(std::string_view name, std::uint16_t def) {
  auto v = read_trimmed_number(name, 65535);
  return v ? static_cast<std::uint16_t>(*v) : def;
}

std::optional<std::string> env_path(std::string_view name) { return env::get_raw(name); }

}  // namespace base::knobs
