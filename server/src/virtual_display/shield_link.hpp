// The link to the shield helper of the desktop app: one TCP connection to 127.0.0.1 per
// request, SHOW (cover every display except the listed ones) or LOWER (remove the covers),
// and its 3-byte reply (status, covered count).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::virtual_display {

inline constexpr std::uint16_t kDefaultShieldPort = 40244;

// QUORIX_SHIELD_PORT: decimal u16 with an optional "+"; anything else gives 40244.
std::uint16_t shield_port_from(const std::optional<std::string>& value);

// 01, count 1, the display id (all big-endian).
std::vector<std::uint8_t> shield_show_request(std::uint32_t display_id);
// The single byte 03.
std::vector<std::uint8_t> shield_lower_request();

// One request to the helper on the port of QUORIX_SHIELD_PORT (read on every call): up to 3
// connects of 250 ms, 100 ms apart; 250 ms to write, 1 s for the reply. The reply's count, or
// the error.
base::Result<std::uint16_t> shield_helper_request(std::span<const std::uint8_t> request);

}  // namespace quorix::virtual_display
