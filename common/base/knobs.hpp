// The tuning-knob readers: small functions that read one environment variable (through the
// settings overlay of env.hpp) and never fail; an unset, malformed or out-of-range value yields
// the default. The parse rules are exposed on plain text too, for tests and for callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::knobs {

// ---- text rules -------------------------------------------------------------------------

// Removes Unicode white space at both ends (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The text must be valid UTF-8.
std::string_view trim(std::string_view s);
// A whole number: an optional single "+" and one or more decimal digits, nothing else, within
// `max`. No trimming here.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);
// Off for "0", "no", "off", "false" and the empty text (after trimming, ASCII case folded);
// on for anything else.
bool parse_switch(std::string_view s);
// Floating-point text: optional sign, digits with an optional decimal point, optional exponent,
// or inf / infinity / nan in any letter case. No trimming here.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// ---- the reader family ------------------------------------------------------------------

// On when unset (or not UTF-8); otherwise parse_switch of the value.
bool env_flag(std::string_view name);
// Off when unset (or not UTF-8); otherwise parse_switch of the value.
bool env_flag_off(std::string_view name);
// Trimmed whole number; zero kept.
std::uint64_t env_u64(std::string_view name, std::uint64_t def);
std::uint32_t env_u32(std::string_view name, std::uint32_t def);
// As env_u32, a parsed zero gives the default.
std::uint32_t env_u32_nonzero(std::string_view name, std::uint32_t def);
// Milliseconds read like env_u64; zero kept.
std::chrono::milliseconds env_millis(std::string_view name, std::uint64_t def_ms);
// As env_millis, a parsed zero gives the default.
std::chrono::milliseconds env_millis_nonzero(std::string_view name, std::uint64_t def_ms);

inline constexpr std::uint64_t kDefaultLogMaxBytes = 10485760;
inline constexpr std::uint64_t kDefaultLogMaxFiles = 5;
// The log-rotation limits. Unlike the rest of the family they do not trim. A byte limit of 0
// gives the default; a file count of 0 is kept.
std::uint64_t env_log_max_bytes(std::string_view name);
std::uint64_t env_log_max_files(std::string_view name);

// Sets the variable to "1" (in the overlay, so no setenv happens while threads run; child
// processes started through the command runner still see it).
void set_env_on(std::string_view name);

// ---- inline forms -----------------------------------------------------------------------

// Untrimmed; on only for "1" or "true" in any letter case.
bool one_or_true(std::string_view name);
// Untrimmed; off only for "0" or "false" in any letter case; unset is on.
bool not_zero_or_false(std::string_view name);
// Untrimmed; off only for exactly "0", "false" or "FALSE".
bool auto_reconnect_switch(std::string_view name);
// Trimmed; off only for exactly "0", "no", "off" or "false" (lower case).
bool reactivate_switch(std::string_view name);
// Trimmed, any case: "1", "on", "yes", "true" on; "0", "no", "off", "false" off; anything else
// (and unset) gives `def`.
bool health_switch(std::string_view name, bool def);
// Trimmed whole number (64-bit, zero included), or nothing.
std::optional<std::uint64_t> optional_count(std::string_view name);
// Trimmed decimal number that satisfies `in_range`, else the default (nan is never in range).
float env_f32(std::string_view name, float def, bool (*in_range)(float));
double env_f64(std::string_view name, double def, bool (*in_range)(double));
// Trimmed whole number 0..65535, else the default.
std::uint16_t env_port(std::string_view name, std::uint16_t def);
// The value as it stands, also when it is not UTF-8 (paths and passed-on values).
std::optional<std::string> env_path(std::string_view name);

}  // namespace base::knobs
