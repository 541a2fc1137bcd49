// Input mapping: the parent's "key" and "mouse" commands as RDP fast-path input events.
#pragma once

#include <cstdint>
#include <vector>

#include "common/rdp/core/fastpath_input.hpp"

namespace kx_rdp::input {

// The one keyboard event of a "key" command: RELEASE (0x01) when the key goes up, EXTENDED
// (0x02) for an extended key; the scan code unchanged.
rdp::core::FastPathScancodeEvent key_event(std::uint8_t scancode, bool ext, bool down);

// The pointer events of a "mouse" command, in order: a move; a press or release for each of
// left, right and middle whose bit changed from `previous`; a wheel event when `wheel` is not 0.
// Bits 3 to 7 of the buttons are ignored; coordinates pass unclipped.
std::vector<rdp::core::FastPathInputEvent> mouse_events(std::uint8_t previous, std::uint16_t x,
                                                        std::uint16_t y, std::uint8_t buttons,
                                                        std::int16_t wheel);

}  // namespace kx_rdp::input
