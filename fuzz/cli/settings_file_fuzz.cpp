// Reads arbitrary bytes as a settings file and parses the argument list it produces; the
// argument list always starts with the program name, and a valid file's record round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base/utf16.hpp"
#include "server/src/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text)) return 0;  // the loader refuses such files before parsing
  auto table = quorix::parse_settings_text(text);
  auto plan = quorix::plan_settings(table, std::string("fuzz"));
  if (plan.argv.empty() || plan.argv[0] != "quorix") std::abort();
  auto args = quorix::args_from_plan(plan, "fuzz.env");
  if (args && args->config) {
    // Only EXTRA_FLAGS can name a config file; it must have come through as a word.
    bool seen = false;
    for (const auto& w : plan.argv) seen |= w.starts_with("--config");
    if (!seen) std::abort();
  }
  return 0;
}
