// Knob values are outside input: every parse rule must accept or refuse any bytes without
// crashing, and what it accepts must be consistent.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/knobs.hpp"
#include "common/base/utf16.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::is_valid_utf8(text)) {
    auto t = base::knobs::trim(text);
    if (t.size() > text.size()) std::abort();
    if (base::knobs::trim(t) != t) std::abort();  // trimming is idempotent
    (void)base::knobs::parse_switch(text);
  }
  if (auto v = base::knobs::parse_unsigned(text, UINT64_MAX)) {
    // A valid number reads back to its canonical digits.
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (std::to_string(*v) != digits) std::abort();
  }
  if (auto d = base::knobs::parse_f64(text)) (void)std::isnan(*d);
  if (auto f = base::knobs::parse_f32(text)) (void)std::isnan(*f);
  return 0;
}
