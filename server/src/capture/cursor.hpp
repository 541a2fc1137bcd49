// Cursor shape capture: samples the system cursor, keeps a change hash, scales the sprite by the
// operator's cursor scale, shrinks it to what the pointer PDU can carry and yields one
// RGBAPointer update when the shape changed.
#pragma once

#include <cstdint>
#include <optional>

#include "server/platform/screen_capture.hpp"
#include "server/rdp/server/display.hpp"

namespace quorix::capture {

struct CursorState {
  std::uint64_t hash = 0;  // of the last shape sent; 0 at start
  double scale = 1.0;      // --cursor-scale, clamped to 0.1–8.0
  bool first_logged = false;
};

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(const std::uint8_t* data, size_t len);
// The change hash of a sample: pixel byte count (64-bit LE), pixels, then width, height, hot_x,
// hot_y (16-bit LE each).
std::uint64_t cursor_hash(const platform::CursorImage& image);

// Area-averaging resize with alpha weighting; the hot spot follows and stays inside the sprite.
platform::CursorImage scale_sprite(platform::CursorImage image, std::uint16_t width,
                                   std::uint16_t height);

// One sample: nothing when the source has no image or the shape is unchanged.
std::optional<tessel::RgbaPointer> sample_cursor(platform::CursorSource& source,
                                                 CursorState& state);

// The operator's scale clamped into 0.1–8.0; NaN and other non-positive values become 1.0.
double clamp_cursor_scale(double scale);

}  // namespace quorix::capture
