// The camera backend of one redirected camera device: the client's H.264 samples (Annex B) are
// split into NAL units, the parameter sets kept, and the pictures decoded (libavcodec here in
// place of the system decoder) and handed to the virtual camera's sink queue; a full queue drops
// the picture and counts it, never blocking the session thread. The sink stream is found on the
// virtual camera by name, started for the feed and stopped when the decoder goes. Other formats
// (MJPEG, uncompressed) are counted only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/platform/camera_sink.hpp"

namespace quorix::camera {

inline constexpr char kVirtualCameraUid[] = "6F1B2C3D-4E5A-6B7C-8D9E-A0B1C2D3E4F0";
inline constexpr std::uint8_t kFormatH264 = 1;
inline constexpr std::uint8_t kFormatMjpg = 2;
inline constexpr std::uint64_t kMaxPngFrames = 3;
inline constexpr int kProgressIntervalMs = 1000;
inline constexpr std::uint64_t kDumpCapBytes = 10 * 1024 * 1024;

// The NAL units of an Annex B byte stream (start codes 00 00 01 or 00 00 00 01), without
// their start codes; bytes before the first start code are ignored, empty units skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> data);
// One 8-bit grayscale PNG of `height` rows of `width` bytes, `stride` bytes apart.
base::Result<base::Bytes> grayscale_png(const std::uint8_t* plane, std::size_t stride, std::uint32_t width,
                                        std::uint32_t height);

struct FeedStats {
  std::uint64_t decoded = 0;
  std::uint64_t errors = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t dropped_full = 0;
};

class MacCameraBackend {
 public:
  MacCameraBackend();
  ~MacCameraBackend();
  MacCameraBackend(const MacCameraBackend&) = delete;
  MacCameraBackend& operator=(const MacCameraBackend&) = delete;

  void on_media_type(std::uint8_t format, std::uint32_t width, std::uint32_t height);
  void on_sample(std::span<const std::uint8_t> sample);

  std::uint64_t samples() const { return samples_; }
  const std::string& dump_path() const { return dump_path_; }
  std::uint64_t dump_bytes() const { return dump_bytes_; }
  bool has_decoder() const { return decoder_ != nullptr; }
  FeedStats stats() const;
  // The clock of the progress report (tests step it); applies from the next media type.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }
  // The frame PNGs the current decoder wrote (with QUORIX_CAMERA_DUMP on).
  std::vector<std::string> png_paths() const;

 private:
  struct Decoder;
  void close_dump();

  std::string dump_path_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t dump_bytes_ = 0;
  std::uint64_t samples_ = 0;
  int dump_fd_ = -1;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint8_t format_ = 0;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

}  // namespace quorix::camera
