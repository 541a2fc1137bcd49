// InputSources: the installed keyboard layouts (input sources), found by input-source id or by
// language, and the translation of one key of a layout into text with the Shift, Caps Lock and
// Option state and a dead-key state kept by the caller. This platform serves them from
// libxkbcommon and xkb-data: each "com.apple.keylayout.<Name>" id stands for an xkb layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::platform {

// Modifier state bits of a translation: the high byte of the classic event modifiers.
inline constexpr std::uint32_t kTranslateShift = 0x02;
inline constexpr std::uint32_t kTranslateCaps = 0x04;
inline constexpr std::uint32_t kTranslateOption = 0x08;

// One layout's key data; shared, immutable, thread-safe.
class LayoutData {
 public:
  virtual ~LayoutData() = default;
  // The text the key types at key-down, with the dead-key state updated in place: a dead key
  // gives an empty text and leaves the state set, the next key composes with it. Nothing when
  // the translation fails.
  virtual std::optional<std::u16string> translate(std::uint16_t mac_keycode,
                                                  std::uint32_t modifier_state,
                                                  std::uint32_t keyboard_type,
                                                  std::uint32_t& dead_key_state) const = 0;
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  // The installed source with this id, when it has keyboard-layout data.
  virtual std::shared_ptr<const LayoutData> source_by_id(std::string_view id) = 0;
  // An installed source for the language code ("de", "fr" ...), when there is one.
  virtual std::shared_ptr<const LayoutData> source_for_language(std::string_view language) = 0;
  // The keyboard type of the machine's keyboard.
  virtual std::uint32_t keyboard_type() = 0;
};

// Layouts compiled from xkb-data with libxkbcommon.
InputSources& input_sources();

}  // namespace quorix::platform
