// Frame pacing of the "frame" events: changed areas merged into one dirty rectangle, at most
// two frames in flight to the parent until it acknowledges them ("ack"), a frame anyway when
// the last one is 3 whole seconds old; and the "pointer" events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "client/src/graphics.hpp"
#include "client/src/protocol.hpp"
#include "common/base/result.hpp"

namespace kx_rdp::session {

using PacingClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kFramesInFlight = 2;
inline constexpr std::chrono::seconds kForcedFrameAfter{3};

// An inclusive rectangle of changed pixels.
struct DirtyRect {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DirtyRect&) const = default;
};

// Grows `dirty` to the union with `r` (or sets it).
void add_dirty(std::optional<DirtyRect>& dirty, const DirtyRect& r);

// The frame flush: emits one "frame" for the dirty rectangle (clipped to the image) unless two
// frames are un-acknowledged and the last is younger than 3 whole seconds. An encoder failure
// is returned and ends the session.
base::Status flush_dirty(const graphics::DesktopImage& image, bool webp,
                         std::optional<DirtyRect>& dirty, std::uint32_t& unacked,
                         PacingClock::time_point& last_frame, PacingClock::time_point now);

// The "pointer" event of a pointer output, or nullopt for a desktop change or a pointer image
// that cannot be encoded.
std::optional<protocol::Event> pointer_event(const graphics::Output& o);

}  // namespace kx_rdp::session
