// CameraSink: the virtual camera of the desktop app as the camera backend feeds it: devices
// found by their UID, each with its streams (a source that applications read and a sink that
// takes decoded pictures through a bounded buffer queue, drained by the camera), started and
// stopped by the feeder. The stand-in is an in-process registry of devices whose sink queues a
// reader (a test, or the stand-in camera's own reader thread) pops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::platform {

struct CameraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixel_format;           // four-character code, e.g. "420v"
  std::vector<std::uint8_t> luma;     // plane 0, width bytes per row
  std::uint64_t presentation_ns = 0;  // host clock
};

// A stream's buffer queue.
class CameraQueue {
 public:
  explicit CameraQueue(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  size_t count() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  bool enqueue(CameraPicture p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (q_.size() >= capacity_) return false;
      q_.push_back(std::move(p));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<CameraPicture> try_pop() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  // Waits up to `limit` for a picture; nothing when none came or the queue was shut.
  std::optional<CameraPicture> pop_wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return !q_.empty() || shut_; });
    if (q_.empty()) return std::nullopt;
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  // Wakes every waiter for good.
  void shut() {
    {
      std::lock_guard<std::mutex> l(mu_);
      shut_ = true;
    }
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CameraPicture> q_;
  bool shut_ = false;
};

// Stream directions as the devices report them.
inline constexpr std::uint32_t kCameraStreamOutput = 0;  // into the device: a sink
inline constexpr std::uint32_t kCameraStreamInput = 1;   // out of the device: a source

// One stream of a device as the enumeration shows it.
struct CameraStreamInfo {
  std::uint32_t id = 0;
  std::optional<std::string> name;         // absent when unreadable
  std::optional<std::uint32_t> direction;  // absent when unreadable
};

// One camera device as the enumeration shows it.
struct CameraDeviceInfo {
  std::uint32_t id = 0;
  std::optional<std::string> uid;  // absent when unreadable
  std::vector<CameraStreamInfo> streams;
};

// The camera devices present, in order.
std::vector<CameraDeviceInfo> camera_devices();
// The buffer queue of a device's stream.
base::Result<std::shared_ptr<CameraQueue>> copy_stream_queue(std::uint32_t device,
                                                             std::uint32_t stream);
// Starts and stops a device's stream.
base::Status start_camera_stream(std::uint32_t device, std::uint32_t stream);
void stop_camera_stream(std::uint32_t device, std::uint32_t stream);

// ---- the stand-in's devices -------------------------------------------------------------

struct SimCameraStreamShape {
  std::optional<std::string> name;
  std::uint32_t direction = kCameraStreamOutput;
  size_t capacity = 8;
};

// A device registered with the stand-in; it is present until this handle goes.
class SimCameraDevice {
 public:
  struct Stream {
    std::uint32_t id = 0;
    SimCameraStreamShape shape;
    std::shared_ptr<CameraQueue> queue;
    bool running = false;
    std::uint64_t starts = 0, stops = 0;
  };
  SimCameraDevice(std::uint32_t id, std::string uid, std::vector<Stream> streams)
      : id_(id), uid_(std::move(uid)), streams_(std::move(streams)) {}
  std::uint32_t id() const { return id_; }
  const std::string& uid() const { return uid_; }
  size_t stream_count() const { return streams_.size(); }
  std::uint32_t stream_id(size_t index) const { return streams_.at(index).id; }
  std::shared_ptr<CameraQueue> queue(size_t index) const { return streams_.at(index).queue; }
  bool running(size_t index) const;
  std::uint64_t starts(size_t index) const;
  std::uint64_t stops(size_t index) const;

 private:
  friend base::Status start_camera_stream(std::uint32_t, std::uint32_t);
  friend void stop_camera_stream(std::uint32_t, std::uint32_t);
  friend std::vector<CameraDeviceInfo> camera_devices();
  std::uint32_t id_;
  std::string uid_;
  std::vector<Stream> streams_;  // guarded by the registry's lock
};

// Registers a device with `uid` and `streams`; a device registered earlier under the same UID
// (ignoring ASCII case) is no longer listed.
std::shared_ptr<SimCameraDevice> register_camera_device(const std::string& uid,
                                                        std::vector<SimCameraStreamShape> streams);
// The usual shape of the virtual camera: a source and a sink stream ("<name> Source",
// "<name> Sink"); returns the sink's queue, which keeps the device registered while it lives.
std::shared_ptr<CameraQueue> register_virtual_camera(const std::string& uid, size_t capacity);

// The stand-in for the desktop app's virtual camera in a running server: the device under `uid`
// with its source and sink streams, whose reader thread takes every picture off the sink queue
// as a camera's clients would. Present until the handle goes.
class StandInVirtualCamera {
 public:
  StandInVirtualCamera(const std::string& uid, size_t capacity);
  ~StandInVirtualCamera();
  StandInVirtualCamera(const StandInVirtualCamera&) = delete;
  StandInVirtualCamera& operator=(const StandInVirtualCamera&) = delete;
  std::uint64_t pictures_read() const;

 private:
  std::shared_ptr<CameraQueue> sink_;
  mutable std::mutex mu_;
  std::uint64_t read_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

// Makes the desktop app's virtual camera available to this process while the handle lives; on
// this platform that is the stand-in camera above, with a sink queue of 8 pictures.
std::unique_ptr<StandInVirtualCamera> start_virtual_camera(const std::string& uid);

}  // namespace quorix::platform
