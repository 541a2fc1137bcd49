// The client side of camera redirection for scripted loopback sessions: a "drdynvc" processor
// that opens the camera enumerator, announces one camera (twice), walks the device channel
// through activation, stream list and media types, and answers each sample request with the
// next of the given samples.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rdp/cam/cam.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

namespace kxtest {

namespace cam = rdp::cam;
namespace dyc = rdp::drdynvc;

// What the scripted client saw and did, for the checks.
struct Script {
  std::vector<cam::MediaType> media_types;
  std::vector<std::vector<std::uint8_t>> samples;
  std::vector<std::string> created;        // channel names the server created
  std::vector<std::string> device_events;  // server → client on the device channel, by name
  std::optional<std::uint8_t> selected_version;
  std::optional<cam::StartStreams> start;
  size_t sample_requests = 0;
  size_t sent = 0;
  bool error_sent = false;
  bool loop = false;  // start the samples over instead of failing one and going quiet
  // When set, samples go out at this pace (a webcam's frame rate), not as fast as asked for.
  std::chrono::microseconds frame_interval{0};
  std::optional<std::chrono::steady_clock::time_point> next_frame;
};

inline const char* name_of(std::uint8_t id) {
  switch (id) {
    case cam::ActivateDeviceRequest:
      return "ActivateDevice";
    case cam::StreamListRequest:
      return "StreamList";
    case cam::MediaTypeListRequest:
      return "MediaTypeList";
    case cam::StartStreamsRequest:
      return "StartStreams";
    case cam::SampleRequest:
      return "Sample";
    default:
      return "other";
  }
}

// The client side of "drdynvc" for one camera.
class CameraClientDvc final : public rdp::core::SvcProcessor {
 public:
  explicit CameraClientDvc(Script& s) : s_(s) {}
  std::string_view channel_name() const override { return "drdynvc"; }
  std::uint32_t channel_options() const override {
    return rdp::core::kChannelOptionInitialized | rdp::core::kChannelOptionEncryptRdp |
           rdp::core::kChannelOptionCompressRdp;
  }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    std::vector<rdp::SvcMessage> out;
    auto pdu = KX_TRY(dyc::decode_server_pdu(payload));
    if (auto* caps = std::get_if<dyc::CapabilitiesRequestPdu>(&pdu)) {
      dyc::CapabilitiesResponsePdu rsp;
      rsp.version = std::min(caps->version, dyc::CapsVersion::V2);
      push(rsp, out);
      return out;
    }
    if (auto* create = std::get_if<dyc::CreateRequestPdu>(&pdu)) {
      s_.created.push_back(create->channel_name);
      dyc::CreateResponsePdu rsp;
      rsp.channel_id = create->channel_id;
      const bool ours =
          create->channel_name == cam::kEnumeratorChannel || create->channel_name == kDevice;
      if (!ours) rsp.creation_status.value = 0xC0000001;
      push(rsp, out);
      if (ours) names_[create->channel_id] = create->channel_name;
      if (create->channel_name == cam::kEnumeratorChannel) {
        enumerator_ = create->channel_id;
        send(create->channel_id, cam::encode_bare(2, cam::SelectVersionRequest), out);
      }
      return out;
    }
    if (auto* data = std::get_if<dyc::DrdynvcDataPdu>(&pdu)) {
      // The server's camera messages are all small: one DYNVC_DATA each.
      auto* d = std::get_if<dyc::DataPdu>(&*data);
      if (!d) return out;
      if (d->channel_id == enumerator_)
        on_enumerator(d->data, out);
      else if (names_.count(d->channel_id))
        on_device(d->channel_id, d->data, out);
    }
    return out;
  }

  static constexpr std::string_view kDevice = "RDCam_Device_0";

 private:
  void push(const dyc::DrdynvcClientPdu& p, std::vector<rdp::SvcMessage>& out) {
    out.push_back({*dyc::encode_client_pdu(p), rdp::core::kChannelFlagShowProtocol});
  }
  void send(std::uint32_t id, const base::Bytes& msg, std::vector<rdp::SvcMessage>& out) {
    (void)dyc::encode_dvc_bytes(id, msg, rdp::core::kChannelFlagShowProtocol, out);
  }
  void on_enumerator(base::ByteView m, std::vector<rdp::SvcMessage>& out) {
    if (m.size() < 2 || m[1] != cam::SelectVersionResponse) return;
    s_.selected_version = m[0];
    // The same camera announced twice: one device channel only.
    send(*enumerator_, cam::encode_device_added(m[0], "Test Camera", kDevice), out);
    send(*enumerator_, cam::encode_device_added(m[0], "Test Camera", kDevice), out);
  }
  void on_device(std::uint32_t id, base::ByteView m, std::vector<rdp::SvcMessage>& out) {
    if (m.size() < 2) return;
    const std::uint8_t v = m[0];
    s_.device_events.push_back(name_of(m[1]));
    switch (m[1]) {
      case cam::ActivateDeviceRequest:
        send(id, cam::encode_bare(v, cam::SuccessResponse), out);
        break;
      case cam::StreamListRequest:
        // One stream description (not examined by the server).
        send(id, base::Bytes{v, cam::StreamListResponse, 1, 0, 1, 0, 1, 1}, out);
        break;
      case cam::MediaTypeListRequest:
        send(id, cam::encode_media_type_list(v, s_.media_types), out);
        break;
      case cam::StartStreamsRequest:
        s_.start = *cam::decode_start_streams(m);
        send(id, cam::encode_bare(v, cam::SuccessResponse), out);
        break;
      case cam::SampleRequest:
        ++s_.sample_requests;
        if (s_.loop && s_.sent == s_.samples.size()) s_.sent = 0;
        if (s_.frame_interval.count() > 0) {
          const auto now = std::chrono::steady_clock::now();
          if (!s_.next_frame) s_.next_frame = now;
          if (*s_.next_frame > now) std::this_thread::sleep_until(*s_.next_frame);
          *s_.next_frame += s_.frame_interval;
        }
        if (s_.sent < s_.samples.size()) {
          send(id, cam::encode_sample_response(v, 0, s_.samples[s_.sent++]), out);
        } else if (!s_.error_sent) {
          // One failed sample: the server asks again; then the client goes quiet.
          s_.error_sent = true;
          send(id, cam::encode_bare(v, cam::SampleErrorResponse), out);
        }
        break;
      default:
        break;
    }
  }

  Script& s_;
  std::optional<std::uint32_t> enumerator_;
  std::map<std::uint32_t, std::string> names_;
};

}  // namespace kxtest
