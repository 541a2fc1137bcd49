#include "server/platform/camera_sink.hpp"

#include <algorithm>
#include <map>

namespace quorix::platform {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::mutex g_mu;
std::uint32_t g_next_id = 0x100;
// By lower-cased UID; the device lives as long as its handle.
std::map<std::string, std::weak_ptr<SimCameraDevice>>& registry() {
  static std::map<std::string, std::weak_ptr<SimCameraDevice>> r;
  return r;
}

// The registered device with this id (the registry's lock is held).
std::shared_ptr<SimCameraDevice> find_device(std::uint32_t id) {
  for (auto& [uid, weak] : registry())
    if (auto d = weak.lock(); d && d->id() == id) return d;
  return nullptr;
}

}  // namespace

bool SimCameraDevice::running(size_t index) const {
  std::lock_guard<std::mutex> l(g_mu);
  return streams_.at(index).running;
}
std::uint64_t SimCameraDevice::starts(size_t index) const {
  std::lock_guard<std::mutex> l(g_mu);
  return streams_.at(index).starts;
}
std::uint64_t SimCameraDevice::stops(size_t index) const {
  std::lock_guard<std::mutex> l(g_mu);
  return streams_.at(index).stops;
}

std::vector<CameraDeviceInfo> camera_devices() {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<CameraDeviceInfo> out;
  for (auto& [uid, weak] : registry()) {
    auto d = weak.lock();
    if (!d) continue;
    CameraDeviceInfo info;
    info.id = d->id_;
    info.uid = d->uid_;
    for (const auto& s : d->streams_)
      info.streams.push_back({s.id, s.shape.name, s.shape.direction});
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<std::shared_ptr<CameraQueue>> copy_stream_queue(std::uint32_t device,
                                                             std::uint32_t stream) {
  std::lock_guard<std::mutex> l(g_mu);
  if (auto d = find_device(device))
    for (std::size_t i = 0; i < d->stream_count(); ++i)
      if (d->stream_id(i) == stream) return d->queue(i);
  return base::Error("CMIOStreamCopyBufferQueue OSStatus -67000");
}

base::Status start_camera_stream(std::uint32_t device, std::uint32_t stream) {
  std::lock_guard<std::mutex> l(g_mu);
  if (auto d = find_device(device))
    for (auto& s : d->streams_)
      if (s.id == stream) {
        s.running = true;
        ++s.starts;
        return {};
      }
  return base::Error("CMIODeviceStartStream OSStatus -67000");
}

void stop_camera_stream(std::uint32_t device, std::uint32_t stream) {
  std::lock_guard<std::mutex> l(g_mu);
  if (auto d = find_device(device))
    for (auto& s : d->streams_)
      if (s.id == stream && s.running) {
        s.running = false;
        ++s.stops;
      }
}

std::shared_ptr<SimCameraDevice> register_camera_device(const std::string& uid,
                                                        std::vector<SimCameraStreamShape> shapes) {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<SimCameraDevice::Stream> streams;
  for (auto& shape : shapes) {
    SimCameraDevice::Stream s;
    s.id = g_next_id++;
    s.queue = std::make_shared<CameraQueue>(shape.capacity);
    s.shape = std::move(shape);
    streams.push_back(std::move(s));
  }
  auto d = std::make_shared<SimCameraDevice>(g_next_id++, uid, std::move(streams));
  registry()[lower(uid)] = d;
  return d;
}

std::shared_ptr<CameraQueue> register_virtual_camera(const std::string& uid, size_t capacity) {
  auto d = register_camera_device(uid, {{"Velmora Camera Source", kCameraStreamInput, capacity},
                                        {"Velmora Camera Sink", kCameraStreamOutput, capacity}});
  // The sink's queue, sharing the device's ownership.
  return std::shared_ptr<CameraQueue>(d, d->queue(1).get());
}

StandInVirtualCamera::StandInVirtualCamera(const std::string& uid, size_t capacity)
    : sink_(register_virtual_camera(uid, capacity)) {
  reader_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
      }
      if (sink_->pop_wait(std::chrono::milliseconds(200))) {
        std::lock_guard<std::mutex> l(mu_);
        ++read_;
      }
    }
  });
}

StandInVirtualCamera::~StandInVirtualCamera() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  sink_->shut();
  reader_.join();
}

std::uint64_t StandInVirtualCamera::pictures_read() const {
  std::lock_guard<std::mutex> l(mu_);
  return read_;
}

std::unique_ptr<StandInVirtualCamera> start_virtual_camera(const std::string& uid) {
  return std::make_unique<StandInVirtualCamera>(uid, 8);
}

}  // namespace quorix::platform
