// The fixed key tables of the input path: PC set-1 scancodes (plain and E0-extended) to Mac
// virtual keycodes, the modifier and keypad keycodes, and the event-flag bits.
#pragma once

#include <array>
#include <cstdint>

namespace quorix::input {

inline constexpr std::uint16_t kUnmapped = 0xFFFF;

// Virtual keycodes the input path treats specially.
namespace vk {
inline constexpr std::uint16_t kA = 0, kS = 1, kF = 3, kG = 5, kR = 15, kThree = 20, kFour = 21,
                               kFive = 23, kReturn = 36, kTab = 48, kSpace = 49, kGrave = 50,
                               kRightCommand = 54, kCommand = 55, kShift = 56, kCapsLock = 57,
                               kOption = 58, kControl = 59, kRightShift = 60, kRightOption = 61,
                               kRightControl = 62, kLeft = 123, kRight = 124;
}  // namespace vk

// Event flags.
namespace flag {
inline constexpr std::uint64_t kAlphaShift = 0x10000, kShift = 0x20000, kControl = 0x40000,
                               kOption = 0x80000, kCommand = 0x100000, kNumericPad = 0x200000;
inline constexpr std::uint64_t kLeftShift = 0x2, kRightShift = 0x4, kLeftControl = 0x1,
                               kRightControl = 0x2000, kLeftOption = 0x20, kRightOption = 0x40,
                               kLeftCommand = 0x8, kRightCommand = 0x10;
}  // namespace flag

// 256 entries each; kUnmapped where a scancode has no key.
const std::array<std::uint16_t, 256>& scancode_keycodes();
const std::array<std::uint16_t, 256>& extended_scancode_keycodes();

// The keycode of a scancode, or kUnmapped.
std::uint16_t keycode_for_scancode(std::uint8_t scancode, bool extended);

inline constexpr bool is_modifier_keycode(std::uint16_t k) { return k >= 54 && k <= 62; }
// Keycodes 65 to 92 of the numeric keypad.
inline constexpr bool is_keypad_keycode(std::uint16_t k) {
  return k >= 65 && k <= 92 && ((0xDFF2C55u >> (k - 65)) & 1) != 0;
}
// The Control shortcuts posted as Command shortcuts (A S F G Z X C V W R T O P , N).
inline constexpr bool is_remap_keycode(std::uint16_t k) {
  return k < 64 && ((0x28088002A3EBull >> k) & 1) != 0;
}

// The held-modifier state the flags are computed from.
struct ModifierState {
  bool left_shift = false, right_shift = false, left_control = false, right_control = false,
       left_option = false, right_option = false, left_command = false, right_command = false;
  bool caps_lock = false;
  bool shift() const { return left_shift || right_shift; }
  bool control() const { return left_control || right_control; }
  bool option() const { return left_option || right_option; }
  bool command() const { return left_command || right_command; }
  bool any_held() const { return shift() || control() || option() || command(); }
  void release_all() {
    left_shift = right_shift = left_control = right_control = false;
    left_option = right_option = left_command = right_command = false;
  }
  // The held flag of a modifier keycode other than Caps Lock.
  bool* held_flag(std::uint16_t keycode);
};

// The tracked modifier flags (generic and device bits, Caps Lock).
std::uint64_t modifier_flags(const ModifierState& m);
// The flags of an event posted with Command in place of Control.
std::uint64_t remapped_flags(const ModifierState& m);

}  // namespace quorix::input
