// The benchmark frames: every PNG in KX_BENCH_FRAMES (default ../shared/bench-frames/),
// decoded once and swizzled to BGRA outside any timed region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench_frames {

struct Frame {
  std::string name;  // file name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // width × 4 bytes per row
};

// The frames in file-name order; a PNG that does not decode is skipped with a note on stderr.
const std::vector<Frame>& load();

// A synthetic photo-like picture, the same bytes for the same arguments: smooth colour
// gradients and soft blobs (sky, out-of-focus background) under a mid-frequency texture and
// per-pixel grain, so neighbouring pixels differ a little everywhere and no area is flat.
Frame photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

}  // namespace bench_frames
