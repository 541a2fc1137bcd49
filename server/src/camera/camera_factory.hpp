// MacCameraFactory: gives every connection the camera enumeration channel, and every camera
// device channel a sink that decodes the samples into the virtual camera (MacCameraBackend).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "server/rdp/server/plugins.hpp"
#include "server/rdp/server/rdcamera.hpp"
#include "server/src/camera/camera_backend.hpp"

namespace quorix::camera {

// The backend behind the device channel's sink interface.
class BackendSink final : public tessel::rdcamera::CameraSink {
 public:
  void on_media_type(std::uint8_t format, std::uint32_t width, std::uint32_t height) override {
    backend_.on_media_type(format, width, height);
  }
  void on_sample(std::span<const std::uint8_t> sample) override { backend_.on_sample(sample); }
  MacCameraBackend& backend() { return backend_; }

 private:
  MacCameraBackend backend_;
};

class MacCameraFactory final : public tessel::RdCameraServerFactory {
 public:
  using SinkMaker = std::function<std::unique_ptr<tessel::rdcamera::CameraSink>()>;
  explicit MacCameraFactory(SinkMaker make_sink = [] { return std::make_unique<BackendSink>(); })
      : make_sink_(std::move(make_sink)) {}
  void set_sender(tessel::ServerEventSender sender) override {
    std::lock_guard l(mu_);
    sender_ = std::move(sender);
  }
  std::unique_ptr<tessel::dvc::DvcProcessor> event_sender() override {
    std::lock_guard l(mu_);
    return std::make_unique<tessel::rdcamera::RdCameraServer>(sender_, 1);
  }
  std::unique_ptr<tessel::rdcamera::CameraSink> build_backend() override { return make_sink_(); }

 private:
  std::mutex mu_;
  std::optional<tessel::ServerEventSender> sender_;
  SinkMaker make_sink_;
};

}  // namespace quorix::camera
