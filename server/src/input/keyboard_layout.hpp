// Keyboard layouts: resolving a layout description (input-source id, short name or Windows
// keyboard layout id) to an installed layout, and translating single keys through it with the
// Shift, Option and Caps Lock state, dead keys included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/platform/input_sources.hpp"

namespace quorix::input {

struct KeyboardLayout {
  std::string id;  // the input-source id, or "lang:" and the language code
  std::shared_ptr<const platform::LayoutData> data;
  std::uint32_t kbd_type = 0;
  std::uint32_t dead_key_state = 0;

  // The key's text; empty for a dead key (kept for the next key) or a key without output;
  // nothing on failure.
  std::optional<std::u16string> translate(std::uint16_t keycode, bool shift, bool option,
                                          bool caps);
};

// "0x" optional, then 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> parse_klid(std::string_view text);

// The input-source id a description names without looking at what is installed (full-stop
// text as given, a short name, a Windows id), or nothing.
std::optional<std::string> layout_source_id(std::string_view description);

// Finds the layout or falls back to a source of the description's language; nothing (with a
// warning) when neither is installed.
std::optional<KeyboardLayout> resolve_layout(std::string_view description,
                                             platform::InputSources& sources);

}  // namespace quorix::input
