// The client's end of the sound channel (MS-RDPEA over "rdpsnd"): it offers 16-bit stereo PCM
// at 44,100 Hz, answers training, confirms every wave and hands each wave's bytes to the
// parent unconverted as an "audio" event.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/rdp/core/svc.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"

namespace kx_rdp::sound {

// The one format either direction uses: PCM, 2 channels, 44,100 Hz, 16 bits (4-byte frames).
rdp::rdpsnd::AudioFormat pcm_format();
bool is_pcm_format(const rdp::rdpsnd::AudioFormat& f);

class Channel final : public rdp::core::SvcProcessor {
 public:
  std::string_view channel_name() const override { return rdp::rdpsnd::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;

  // Index of our format in the server's list, once the formats were exchanged.
  std::optional<std::uint16_t> server_format() const { return server_format_; }

 private:
  void deliver(std::uint16_t format_no, base::ByteView audio);

  std::optional<rdp::rdpsnd::WaveInfoPdu> wave_info_;  // waiting for its Wave PDU
  std::optional<std::uint16_t> server_format_;
};

}  // namespace kx_rdp::sound
