#include "server/rdp/server/rdcamera.hpp"

#include <algorithm>
#include <cstring>

#include "common/base/log.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace tessel::rdcamera {
namespace cam = rdp::cam;
using base::log::kv;

namespace {
constexpr std::string_view kTarget = "tessel_server::rdcamera";

std::string error_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "UnexpectedError",     "InvalidMessage",       "NotInitialized", "InvalidRequest",
      "InvalidStreamNumber", "InvalidMediaType",     "OutOfMemory",    "ItemNotFound",
      "SetNotFound",         "OperationNotSupported"};
  if (code >= 1 && code <= 10) return kNames[code - 1];
  return "client/device-internal (not a protocol code — likely the client couldn't open its "
         "camera)";
}
}  // namespace

base::Status CameraMsg::encode(std::span<std::uint8_t> out) const {
  if (out.size() < size()) return rdp::not_enough_bytes(name(), out.size(), size());
  out[0] = version_;
  out[1] = id_;
  if (!payload_.empty()) std::memcpy(out.data() + 2, payload_.data(), payload_.size());
  return {};
}

std::string_view state_name(DeviceState s) {
  switch (s) {
    case DeviceState::Activating:
      return "Activating";
    case DeviceState::ListingStreams:
      return "ListingStreams";
    case DeviceState::ListingMediaTypes:
      return "ListingMediaTypes";
    case DeviceState::Starting:
      return "Starting";
    case DeviceState::Streaming:
      return "Streaming";
    case DeviceState::Done:
      return "Done";
  }
  return "?";
}

std::string format_name(std::uint8_t format) {
  static constexpr const char* kNames[] = {"H264", "MJPG",  "YUY2", "NV12",
                                           "I420", "RGB24", "RGB32"};
  if (format >= 1 && format <= 7) return kNames[format - 1];
  return fmt::format("fmt=0x{:02x}", format);
}

int format_score(std::uint8_t format) {
  switch (format) {
    case cam::FormatH264:
      return 4;
    case cam::FormatMjpg:
      return 3;
    case cam::FormatNv12:
    case cam::FormatI420:
      return 2;
    default:
      return 1;
  }
}

// ---- enumerator -------------------------------------------------------------------------

base::Result<dvc::DvcMessages> RdCameraServer::start(std::uint32_t) {
  KX_INFO(kTarget,
          "MS-RDPECAM enumeration channel opened — waiting for the client's SelectVersionRequest");
  return dvc::DvcMessages{};
}

base::Result<dvc::DvcMessages> RdCameraServer::process(std::uint32_t, base::ByteView payload) {
  dvc::DvcMessages out;
  if (payload.size() < 2) {
    KX_WARN(kTarget, "MS-RDPECAM enumerator message too short — ignoring",
            kv("len", payload.size()));
    return out;
  }
  const std::uint8_t header_version = payload[0];
  switch (payload[1]) {
    case cam::SelectVersionRequest: {
      const std::uint8_t selected = header_version <= 1 ? 1 : 2;
      version_ = selected;
      KX_INFO(kTarget, "MS-RDPECAM SelectVersionRequest — replying SelectVersionResponse",
              kv("client_version", header_version), kv("selected_version", selected));
      out.push_back(
          std::make_unique<CameraMsg>(selected, cam::SelectVersionResponse, base::Bytes{}));
      break;
    }
    case cam::DeviceAddedNotification: {
      auto d = cam::decode_device_added(payload);
      KX_INFO(kTarget, "MS-RDPECAM DEVICE_ADDED — opening the per-device channel",
              kv("version", header_version), kv("device_name", d.device_name),
              kv("virtual_channel", d.virtual_channel));
      if (d.virtual_channel.empty()) {
        KX_WARN(kTarget,
                "MS-RDPECAM DEVICE_ADDED with empty VirtualChannelName — cannot open a per-device "
                "channel");
      } else if (!sender_) {
        KX_WARN(kTarget,
                "MS-RDPECAM DEVICE_ADDED but no server-event sender — cannot open the per-device "
                "channel");
      } else if (std::find(opened_.begin(), opened_.end(), d.virtual_channel) != opened_.end()) {
        KX_DEBUG(kTarget, "MS-RDPECAM DEVICE_ADDED for a device already opened — ignoring",
                 kv("virtual_channel", d.virtual_channel));
      } else if (opened_.size() >= kMaxDevices) {
        KX_WARN(kTarget, "MS-RDPECAM DEVICE_ADDED past the device limit — ignoring",
                kv("limit", kMaxDevices));
      } else {
        opened_.push_back(d.virtual_channel);
        (void)sender_->send(event::Camera{d.virtual_channel, version_});
      }
      break;
    }
    case cam::DeviceRemovedNotification:
      KX_INFO(kTarget, "MS-RDPECAM DEVICE_REMOVED", kv("version", header_version),
              kv("virtual_channel", cam::decode_device_removed(payload)));
      break;
    default:
      KX_DEBUG(kTarget, "MS-RDPECAM enumerator message not handled — ignoring",
               kv("version", header_version),
               kv("message_id", fmt::format("0x{:02x}", payload[1])));
  }
  return out;
}

// ---- device -----------------------------------------------------------------------------

RdCameraDeviceProcessor::RdCameraDeviceProcessor(std::string channel_name, std::uint8_t version,
                                                 std::unique_ptr<CameraSink> sink, Clock now)
    : channel_name_(std::move(channel_name)),
      sink_(std::move(sink)),
      version_(version),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

dvc::DynamicChannelMessage RdCameraDeviceProcessor::msg(std::uint8_t id,
                                                        base::Bytes payload) const {
  return std::make_unique<CameraMsg>(version_, id, std::move(payload));
}

base::Result<dvc::DvcMessages> RdCameraDeviceProcessor::start(std::uint32_t channel_id) {
  state_ = DeviceState::Activating;
  KX_INFO(kTarget, "MS-RDPECAM per-device channel opened — sending ActivateDeviceRequest",
          kv("channel_id", channel_id), kv("channel", channel_name_));
  dvc::DvcMessages out;
  out.push_back(msg(cam::ActivateDeviceRequest));
  return out;
}

base::Result<dvc::DvcMessages> RdCameraDeviceProcessor::process(std::uint32_t,
                                                                base::ByteView payload) {
  dvc::DvcMessages out;
  if (payload.size() < 2) {
    KX_WARN(kTarget, "MS-RDPECAM device message too short — ignoring", kv("len", payload.size()));
    return out;
  }
  switch (payload[1]) {
    case cam::SuccessResponse:
      if (state_ == DeviceState::Activating) {
        KX_DEBUG(kTarget, "MS-RDPECAM device activated — requesting stream list");
        state_ = DeviceState::ListingStreams;
        out.push_back(msg(cam::StreamListRequest));
      } else if (state_ == DeviceState::Starting) {
        KX_INFO(kTarget, "MS-RDPECAM StartStreams acked — beginning the sample pull loop",
                kv("channel", channel_name_), kv("pipeline", kSamplePipeline));
        state_ = DeviceState::Streaming;
        for (int i = 0; i < kSamplePipeline; ++i)
          out.push_back(msg(cam::SampleRequest, {stream_index_}));
      } else {
        KX_DEBUG(kTarget, "MS-RDPECAM unexpected SuccessResponse — ignoring",
                 kv("state", state_name(state_)));
      }
      break;
    case cam::ErrorResponse: {
      const std::uint32_t code = cam::decode_error_response(payload);
      KX_WARN(kTarget, "MS-RDPECAM ErrorResponse — stopping this device",
              kv("state", state_name(state_)), kv("error_code", fmt::format("0x{:08x}", code)),
              kv("error", error_name(code)));
      state_ = DeviceState::Done;
      break;
    }
    case cam::StreamListResponse:
      KX_INFO(kTarget, "MS-RDPECAM StreamListResponse — requesting media types for stream 0",
              kv("len", payload.size() - 2));
      stream_index_ = 0;
      state_ = DeviceState::ListingMediaTypes;
      out.push_back(msg(cam::MediaTypeListRequest, {0}));
      break;
    case cam::MediaTypeListResponse: {
      if (payload.size() < 2 + cam::kMediaTypeSize) {
        KX_WARN(kTarget, "MS-RDPECAM MediaTypeListResponse had no usable media type — stopping",
                kv("len", payload.size() - 2));
        state_ = DeviceState::Done;
        break;
      }
      const auto types = cam::decode_media_type_list(payload);
      size_t best = 0;
      for (size_t i = 1; i < types.size(); ++i)
        if (format_score(types[i].format) > format_score(types[best].format)) best = i;
      auto chosen = types[best];
      const double fps =
          chosen.frame_rate_denominator == 0
              ? 0.0
              : double(chosen.frame_rate_numerator) / double(chosen.frame_rate_denominator);
      KX_INFO(kTarget, "MS-RDPECAM chose a media type — sending StartStreamsRequest",
              kv("channel", channel_name_),
              kv("media", fmt::format("{} {}x{} {}fps", format_name(chosen.format), chosen.width,
                                      chosen.height, fps)));
      if (sink_) sink_->on_media_type(chosen.format, chosen.width, chosen.height);
      if (chosen.format == cam::FormatH264 || chosen.format == cam::FormatMjpg)
        chosen.flags |= cam::DecodingRequired;
      base::ByteWriter w;
      w.u8(stream_index_);
      cam::write_media_type(w, chosen);
      out.push_back(msg(cam::StartStreamsRequest, w.take()));
      state_ = DeviceState::Starting;
      break;
    }
    case cam::SampleResponse: {
      const auto sample = cam::sample_of(payload);
      ++samples_;
      sample_bytes_ += sample.size();
      if (sink_) sink_->on_sample(sample);
      const auto now = now_();
      if (!first_sample_at_) first_sample_at_ = now;
      if (!last_stats_at_ || now - *last_stats_at_ >= std::chrono::milliseconds(1000)) {
        last_stats_at_ = now;
        const double secs =
            std::max(0.001, std::chrono::duration<double>(now - *first_sample_at_).count());
        KX_INFO(kTarget, "MS-RDPECAM sample received (Phase-1 GREEN — frames are flowing)",
                kv("channel", channel_name_), kv("samples", samples_),
                kv("last_frame_bytes", sample.size()),
                kv("avg_fps", fmt::format("{:.1f}", double(samples_) / secs)));
      }
      out.push_back(msg(cam::SampleRequest, {stream_index_}));
      break;
    }
    case cam::SampleErrorResponse:
      KX_DEBUG(kTarget, "MS-RDPECAM SampleErrorResponse — re-requesting");
      // A finished device asks for nothing more, so a failing client cannot keep it spinning.
      if (state_ != DeviceState::Done) out.push_back(msg(cam::SampleRequest, {stream_index_}));
      break;
    default:
      KX_DEBUG(kTarget, "MS-RDPECAM device message not handled — ignoring",
               kv("message_id", fmt::format("0x{:02x}", payload[1])),
               kv("state", state_name(state_)));
  }
  return out;
}

}  // namespace tessel::rdcamera
