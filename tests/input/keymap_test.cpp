// The scancode tables, the keypad and remap key sets, and the modifier flag words.
#include "server/src/input/keymap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quorix::input {
namespace {

std::size_t mapped(const std::array<std::uint16_t, 256>& t) {
  return std::size_t(
      std::count_if(t.begin(), t.end(), [](std::uint16_t k) { return k != kUnmapped; }));
}

TEST(Keymap, TableSizes) {
  EXPECT_EQ(mapped(scancode_keycodes()), 84u);
  EXPECT_EQ(mapped(extended_scancode_keycodes()), 16u);
}

TEST(Keymap, ScancodeRows) {
  struct Row {
    std::uint8_t sc;
    bool ext;
    std::uint16_t vk;
  };
  for (const auto& r : std::vector<Row>{
           {0x01, false, 53},  {0x02, false, 18}, {0x06, false, 23},  {0x07, false, 22},
           {0x0D, false, 24},  {0x10, false, 12}, {0x15, false, 16},  {0x1C, false, 36},
           {0x1D, false, 59},  {0x1E, false, 0},  {0x22, false, 5},   {0x23, false, 4},
           {0x29, false, 50},  {0x2A, false, 56}, {0x2B, false, 42},  {0x2C, false, 6},
           {0x35, false, 44},  {0x36, false, 60}, {0x37, false, 67},  {0x38, false, 58},
           {0x39, false, 49},  {0x3A, false, 57}, {0x3B, false, 122}, {0x3D, false, 99},
           {0x44, false, 109}, {0x4C, false, 87}, {0x53, false, 65},  {0x57, false, 103},
           {0x58, false, 111}, {0x56, false, 10}, {0x1C, true, 76},  {0x1D, true, 62},   {0x35, true, 75},
           {0x38, true, 61},   {0x47, true, 115}, {0x48, true, 126},  {0x4B, true, 123},
           {0x4D, true, 124},  {0x50, true, 125}, {0x52, true, 114},  {0x53, true, 117},
           {0x5B, true, 55},   {0x5C, true, 54}}) {
    EXPECT_EQ(keycode_for_scancode(r.sc, r.ext), r.vk) << std::hex << int(r.sc) << " ext " << r.ext;
  }
  // Num Lock, Scroll Lock, 0x54 and 0x55, extended Print Screen and the menu key.
  for (std::uint8_t sc : {0x45, 0x46, 0x54, 0x55, 0x00, 0x59, 0xFF})
    EXPECT_EQ(keycode_for_scancode(sc, false), kUnmapped) << std::hex << int(sc);
  for (std::uint8_t sc : {0x37, 0x5D, 0x1E, 0x2A})
    EXPECT_EQ(keycode_for_scancode(sc, true), kUnmapped) << std::hex << int(sc);
}

TEST(Keymap, KeypadAndRemapSets) {
  std::set<int> keypad;
  for (int k = 0; k < 256; ++k)
    if (is_keypad_keycode(std::uint16_t(k))) keypad.insert(k);
  EXPECT_EQ(keypad, (std::set<int>{65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89,
                                   91, 92}));
  std::set<int> remap;
  for (int k = 0; k < 256; ++k)
    if (is_remap_keycode(std::uint16_t(k))) remap.insert(k);
  EXPECT_EQ(remap, (std::set<int>{0, 1, 3, 5, 6, 7, 8, 9, 13, 15, 17, 31, 35, 43, 45}));
  for (int k = 0; k < 256; ++k)
    EXPECT_EQ(is_modifier_keycode(std::uint16_t(k)), k >= 54 && k <= 62);
}

TEST(Keymap, ModifierFlags) {
  struct Case {
    bool ModifierState::*field;
    std::uint64_t flags;
  };
  for (const auto& c : std::vector<Case>{{&ModifierState::left_shift, 0x20002},
                                         {&ModifierState::right_shift, 0x20004},
                                         {&ModifierState::left_control, 0x40001},
                                         {&ModifierState::right_control, 0x42000},
                                         {&ModifierState::left_option, 0x80020},
                                         {&ModifierState::right_option, 0x80040},
                                         {&ModifierState::left_command, 0x100008},
                                         {&ModifierState::right_command, 0x100010},
                                         {&ModifierState::caps_lock, 0x10000}}) {
    ModifierState m;
    m.*c.field = true;
    EXPECT_EQ(modifier_flags(m), c.flags);
  }
  ModifierState none;
  EXPECT_EQ(modifier_flags(none), 0u);
  // Command always, never Control, in the remapped word.
  ModifierState m;
  m.left_control = true;
  EXPECT_EQ(remapped_flags(m), 0x100008u);
  m.right_shift = true;
  m.caps_lock = true;
  m.right_command = true;
  m.left_option = true;
  EXPECT_EQ(remapped_flags(m), 0x100008u | 0x10 | 0x20004 | 0x10000 | 0x80020);
}

}  // namespace
}  // namespace quorix::input
