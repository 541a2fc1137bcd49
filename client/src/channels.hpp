// The static channels a connection joins, in the fixed order DRDYNVC, CLIPRDR, RDPSND, RDPDR,
// and the client side of the dynamic-channel host (MS-RDPEDYC) with the display-control channel
// (MS-RDPEDISP). Channels whose backend is not built yet consume their PDUs without answering;
// the clipboard and sound channels are client/src/clipboard.hpp and client/src/sound.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/gfx.hpp"
#include "client/src/mic.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/disp/disp.hpp"

namespace kx_rdp::channels {

// Reassembled dynamic-channel messages are capped like static-channel ones.
inline constexpr size_t kMaxDvcMessageSize = 8388608;

// Text in the error for data on a dynamic channel that is not open (the session loop drops such
// data with a warning: it is normal while a resize closes channels).
inline constexpr std::string_view kNoSuchDvc = "access to non existing DVC channel";

// The display-control channel's state, as the session loop needs it for a resize.
struct DisplayControlState {
  std::optional<std::uint32_t> channel_id;  // open
  std::optional<rdp::disp::CapsPdu> caps;   // the server's capabilities arrived
  bool usable() const { return channel_id && caps; }
};

// The client side of "drdynvc": answers the capabilities request, accepts the dynamic channels
// it knows (display control, audio input when the microphone is on, and the graphics pipeline
// when an H.264 link is given) and refuses the others, reassembles their data and answers a
// close with a close.
class DrdynvcClient final : public rdp::core::SvcProcessor {
 public:
  explicit DrdynvcClient(bool mic = false, std::shared_ptr<gfx::H264Link> h264 = nullptr,
                         bool hevc_wish = false)
      : mic_enabled_(mic), h264_(h264) {
    if (h264_) gfx_ = std::make_unique<gfx::GatedGfx>(h264_, hevc_wish);
  }
  std::string_view channel_name() const override { return "drdynvc"; }
  std::uint32_t channel_options() const override;
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;

  const DisplayControlState& display_control() const { return disp_; }
  // The DYNVC_DATA PDUs of one display-control monitor layout for a primary monitor of
  // width x height, clamped to what MS-RDPEDISP allows (even width, both 200..8192); an error
  // when the channel is not usable.
  base::Result<std::vector<rdp::SvcMessage>> monitor_layout(std::uint16_t width,
                                                            std::uint16_t height) const;
  // The graphics pipeline pass-through (nullptr without an H.264 link) and its link.
  gfx::GatedGfx* gfx() { return gfx_.get(); }
  const std::shared_ptr<gfx::H264Link>& h264_link() const { return h264_; }
  // The names of the channels open now.
  std::vector<std::string> open_channels() const;
  // The parent's microphone bytes as audio-input data messages (none while the server has not
  // opened the microphone).
  base::Result<std::vector<rdp::SvcMessage>> mic_feed(base::ByteView bytes);

 private:
  struct Open {
    std::string name;
    base::Bytes partial;
    std::uint32_t expected = 0;  // 0: no DATA_FIRST in progress
  };
  base::Status deliver(std::uint32_t id, Open& ch, base::ByteView message,
                       std::vector<rdp::SvcMessage>& out);

  std::map<std::uint32_t, Open> open_;
  DisplayControlState disp_;
  bool mic_enabled_ = false;
  std::optional<std::uint32_t> mic_channel_;
  mic::Capture mic_;
  std::shared_ptr<gfx::H264Link> h264_;
  std::unique_ptr<gfx::GatedGfx> gfx_;
};

// A static channel that is joined and whose messages are consumed without an answer, until its
// backend arrives. One type per channel, since a connection holds one processor per type.
template <class Tag>
class ConsumingChannel final : public rdp::core::SvcProcessor {
 public:
  std::string_view channel_name() const override { return Tag::kName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override {
    return std::vector<rdp::SvcMessage>{};
  }
};

// The display-control monitor layout after clamping: width even, both sides 200..8192.
std::pair<std::uint32_t, std::uint32_t> clamp_monitor_size(std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace kx_rdp::channels
