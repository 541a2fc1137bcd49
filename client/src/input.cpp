#include "client/src/input.hpp"

#include "common/rdp/core/share_data.hpp"

namespace kx_rdp::input {

using rdp::core::FastPathMouseEvent;

rdp::core::FastPathScancodeEvent key_event(std::uint8_t scancode, bool ext, bool down) {
  std::uint8_t flags = 0;
  if (ext) flags |= rdp::core::kFpKbdFlagsExtended;
  if (!down) flags |= rdp::core::kFpKbdFlagsRelease;
  return {flags, scancode};
}

std::vector<rdp::core::FastPathInputEvent> mouse_events(std::uint8_t previous, std::uint16_t x,
                                                        std::uint16_t y, std::uint8_t buttons,
                                                        std::int16_t wheel) {
  static constexpr struct {
    std::uint8_t bit;
    std::uint16_t flag;
  } kButtons[] = {{0x01, rdp::core::kPtrFlagsButton1},
                  {0x02, rdp::core::kPtrFlagsButton2},
                  {0x04, rdp::core::kPtrFlagsButton3}};
  std::vector<rdp::core::FastPathInputEvent> out;
  out.reserve(5);
  out.emplace_back(FastPathMouseEvent{rdp::core::kPtrFlagsMove, x, y});
  for (const auto& b : kButtons) {
    if (((previous ^ buttons) & b.bit) == 0) continue;
    std::uint16_t flags = b.flag;
    if (buttons & b.bit) flags |= rdp::core::kPtrFlagsDown;
    out.emplace_back(FastPathMouseEvent{flags, x, y});
  }
  // The rotation travels as a 9-bit two's-complement value: its low 8 bits beside the sign.
  if (wheel != 0) out.emplace_back(FastPathMouseEvent{rdp::core::wheel_flags(wheel), x, y});
  return out;
}

}  // namespace kx_rdp::input
