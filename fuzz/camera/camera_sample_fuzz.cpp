// Client camera samples into the camera backend: the first byte picks the media type (H.264, or
// MJPEG, which is only counted), the rest is split into samples at a marker byte sequence and
// fed to on_sample.
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/src/camera/camera_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto queue = quorix::platform::register_virtual_camera(quorix::camera::kVirtualCameraUid, 2);
  if (size == 0) return 0;
  quorix::camera::MacCameraBackend b;
  b.on_media_type((data[0] & 1) ? quorix::camera::kFormatMjpg : quorix::camera::kFormatH264, 64, 64);
  std::span<const std::uint8_t> in(data + 1, size - 1);
  size_t start = 0;
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == 0xFF && in[i + 1] == 0xFE) {
      b.on_sample(in.subspan(start, i - start));
      start = i + 2;
    }
  }
  b.on_sample(in.subspan(start));
  while (queue->try_pop()) {
  }
  for (auto u : quorix::camera::split_annex_b(in)) {
    if (u.empty()) __builtin_trap();
  }
  return 0;
}
