#include "server/src/input/keymap.hpp"

#include <utility>

namespace quorix::input {
namespace {

constexpr std::pair<std::uint8_t, std::uint16_t> kPlain[] = {
    {0x01, 53}, {0x02, 18}, {0x03, 19},  {0x04, 20},  {0x05, 21},  {0x06, 23},  {0x07, 22},
    {0x08, 26}, {0x09, 28}, {0x0A, 25},  {0x0B, 29},  {0x0C, 27},  {0x0D, 24},  {0x0E, 51},
    {0x0F, 48}, {0x10, 12}, {0x11, 13},  {0x12, 14},  {0x13, 15},  {0x14, 17},  {0x15, 16},
    {0x16, 32}, {0x17, 34}, {0x18, 31},  {0x19, 35},  {0x1A, 33},  {0x1B, 30},  {0x1C, 36},
    {0x1D, 59}, {0x1E, 0},  {0x1F, 1},   {0x20, 2},   {0x21, 3},   {0x22, 5},   {0x23, 4},
    {0x24, 38}, {0x25, 40}, {0x26, 37},  {0x27, 41},  {0x28, 39},  {0x29, 50},  {0x2A, 56},
    {0x2B, 42}, {0x2C, 6},  {0x2D, 7},   {0x2E, 8},   {0x2F, 9},   {0x30, 11},  {0x31, 45},
    {0x32, 46}, {0x33, 43}, {0x34, 47},  {0x35, 44},  {0x36, 60},  {0x37, 67},  {0x38, 58},
    {0x39, 49}, {0x3A, 57}, {0x3B, 122}, {0x3C, 120}, {0x3D, 99},  {0x3E, 118}, {0x3F, 96},
    {0x40, 97}, {0x41, 98}, {0x42, 100}, {0x43, 101}, {0x44, 109}, {0x47, 89},  {0x48, 91},
    {0x49, 92}, {0x4A, 78}, {0x4B, 86},  {0x4C, 87},  {0x4D, 88},  {0x4E, 69},  {0x4F, 83},
    {0x50, 84}, {0x51, 85}, {0x52, 82},  {0x53, 65},  {0x57, 103}, {0x58, 111},
    // The ISO key left of Z on European keyboards (< > | on German ones): without it those
    // characters cannot be typed at all from such a client.
    {0x56, 10},
};
constexpr std::pair<std::uint8_t, std::uint16_t> kExtended[] = {
    {0x1C, 76},  {0x1D, 62},  {0x35, 75},  {0x38, 61},  {0x47, 115}, {0x48, 126},
    {0x49, 116}, {0x4B, 123}, {0x4D, 124}, {0x4F, 119}, {0x50, 125}, {0x51, 121},
    {0x52, 114}, {0x53, 117}, {0x5B, 55},  {0x5C, 54},
};

template <std::size_t N>
constexpr std::array<std::uint16_t, 256> table(
    const std::pair<std::uint8_t, std::uint16_t> (&rows)[N]) {
  std::array<std::uint16_t, 256> t{};
  t.fill(kUnmapped);
  for (const auto& [sc, k] : rows) t[sc] = k;
  return t;
}
constexpr auto kPlainTable = table(kPlain);
constexpr auto kExtendedTable = table(kExtended);

}  // namespace

const std::array<std::uint16_t, 256>& scancode_keycodes() { return kPlainTable; }
const std::array<std::uint16_t, 256>& extended_scancode_keycodes() { return kExtendedTable; }

std::uint16_t keycode_for_scancode(std::uint8_t scancode, bool extended) {
  return extended ? kExtendedTable[scancode] : kPlainTable[scancode];
}

bool* ModifierState::held_flag(std::uint16_t keycode) {
  switch (keycode) {
    case vk::kRightCommand:
      return &right_command;
    case vk::kCommand:
      return &left_command;
    case vk::kShift:
      return &left_shift;
    case vk::kOption:
      return &left_option;
    case vk::kControl:
      return &left_control;
    case vk::kRightShift:
      return &right_shift;
    case vk::kRightOption:
      return &right_option;
    case vk::kRightControl:
      return &right_control;
    default:
      return nullptr;
  }
}

std::uint64_t modifier_flags(const ModifierState& m) {
  std::uint64_t f = 0;
  if (m.shift()) f |= flag::kShift;
  if (m.control()) f |= flag::kControl;
  if (m.option()) f |= flag::kOption;
  if (m.command()) f |= flag::kCommand;
  if (m.caps_lock) f |= flag::kAlphaShift;
  if (m.left_shift) f |= flag::kLeftShift;
  if (m.right_shift) f |= flag::kRightShift;
  if (m.left_control) f |= flag::kLeftControl;
  if (m.right_control) f |= flag::kRightControl;
  if (m.left_option) f |= flag::kLeftOption;
  if (m.right_option) f |= flag::kRightOption;
  if (m.left_command) f |= flag::kLeftCommand;
  if (m.right_command) f |= flag::kRightCommand;
  return f;
}

std::uint64_t remapped_flags(const ModifierState& m) {
  std::uint64_t f = flag::kCommand | flag::kLeftCommand;
  if (m.right_command) f |= flag::kRightCommand;
  if (m.shift()) f |= flag::kShift;
  if (m.left_shift) f |= flag::kLeftShift;
  if (m.right_shift) f |= flag::kRightShift;
  if (m.option()) f |= flag::kOption;
  if (m.left_option) f |= flag::kLeftOption;
  if (m.right_option) f |= flag::kRightOption;
  if (m.caps_lock) f |= flag::kAlphaShift;
  return f;
}

}  // namespace quorix::input
