// CameraSink: the virtual camera of the desktop app as the camera backend feeds it: a device
// found by its UID whose sink stream takes decoded pictures through a bounded queue, drained by
// the camera's readers. The stand-in is an in-process registry of named cameras whose queues a
// reader (a test, or a consumer thread) pops.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

struct CameraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixel_format;            // four-character code, e.g. "420v"
  std::vector<std::uint8_t> luma;      // plane 0, width bytes per row
  std::uint64_t presentation_ns = 0;  // host clock
};

// The sink stream's buffer queue.
class CameraQueue {
 public:
  explicit CameraQueue(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  size_t count() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  bool enqueue(CameraPicture p) {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(p));
    return true;
  }
  std::optional<CameraPicture> try_pop() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<CameraPicture> q_;
};

// Makes a virtual camera with `uid` available until the returned handle goes; its queue is the
// one the backend feeds.
std::shared_ptr<CameraQueue> register_virtual_camera(const std::string& uid, size_t capacity);
// The queue of the camera whose UID equals `uid` ignoring ASCII case, or an error.
base::Result<std::shared_ptr<CameraQueue>> open_camera_sink(const std::string& uid);

}  // namespace quorix::platform
