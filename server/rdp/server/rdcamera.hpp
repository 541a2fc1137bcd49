// The server side of camera redirection (MS-RDPECAM): RdCameraServer on the enumeration
// channel asks the session to open a device channel for every camera the client announces;
// RdCameraDeviceProcessor on that channel activates the device, picks a media type of stream
// 0, starts it and keeps four sample requests in flight, handing each sample to its sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/cam/cam.hpp"
#include "common/rdp/core/encodable.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/camera_sink.hpp"
#include "server/rdp/server/server_event.hpp"

namespace tessel::rdcamera {

// One PDU: version byte, message id byte, then the payload.
class CameraMsg final : public rdp::Encodable {
 public:
  CameraMsg(std::uint8_t version, std::uint8_t message_id, base::Bytes payload)
      : version_(version), id_(message_id), payload_(std::move(payload)) {}
  std::string_view name() const override { return "RDCAMERA_MSG"; }
  size_t size() const override { return payload_.size() + 2; }
  base::Status encode(std::span<std::uint8_t> out) const override;

 private:
  std::uint8_t version_;
  std::uint8_t id_;
  base::Bytes payload_;
};

// Sample requests kept outstanding once the stream runs.
inline constexpr int kSamplePipeline = 4;
// Device channels one enumerator asks for at most; a repeated announcement opens nothing.
inline constexpr size_t kMaxDevices = 8;

class RdCameraServer final : public dvc::DvcProcessor {
 public:
  RdCameraServer(std::optional<ServerEventSender> sender, std::uint8_t version = 1)
      : sender_(std::move(sender)), version_(version) {}
  std::string_view channel_name() const override { return rdp::cam::kEnumeratorChannel; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  std::uint8_t version() const { return version_; }

 private:
  std::optional<ServerEventSender> sender_;
  std::uint8_t version_;
  std::vector<std::string> opened_;
};

enum class DeviceState : std::uint8_t {
  Activating,
  ListingStreams,
  ListingMediaTypes,
  Starting,
  Streaming,
  Done
};
std::string_view state_name(DeviceState s);
// The name of a MEDIA_TYPE_DESCRIPTION format, "fmt=0x.." outside 1..7.
std::string format_name(std::uint8_t format);
int format_score(std::uint8_t format);

class RdCameraDeviceProcessor final : public dvc::DvcProcessor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RdCameraDeviceProcessor(std::string channel_name, std::uint8_t version,
                          std::unique_ptr<CameraSink> sink, Clock now = {});
  std::string_view channel_name() const override { return channel_name_; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;

  DeviceState state() const { return state_; }
  std::uint64_t samples() const { return samples_; }
  std::uint64_t sample_bytes() const { return sample_bytes_; }

 private:
  dvc::DynamicChannelMessage msg(std::uint8_t id, base::Bytes payload = {}) const;

  std::string channel_name_;
  std::optional<std::chrono::steady_clock::time_point> first_sample_at_;
  std::optional<std::chrono::steady_clock::time_point> last_stats_at_;
  std::uint64_t samples_ = 0;
  std::uint64_t sample_bytes_ = 0;
  std::unique_ptr<CameraSink> sink_;
  DeviceState state_ = DeviceState::Activating;
  std::uint8_t version_;
  std::uint8_t stream_index_ = 0;
  Clock now_;
};

}  // namespace tessel::rdcamera
