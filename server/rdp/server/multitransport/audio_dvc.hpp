// The two dynamic sound channels that carry audio over the lossy UDP flow. "AUDIO_PLAYBACK_DVC"
// runs the MS-RDPEA format handshake over TCP (Server Audio Formats, the client's formats,
// Quality Mode, Training) and publishes the client's chosen format number in a shared cell once
// the training is confirmed; "AUDIO_PLAYBACK_LOSSY_DVC" is data only: the session engine sends
// Wave2 PDUs on it once the channel has moved onto the lossy tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "server/rdp/dvc/server.hpp"

namespace tessel::multitransport {

// The cell value that means "no format confirmed".
inline constexpr std::uint32_t kNoAudioFormat = 0xFFFFFFFFu;

class AudioLossyDvc final : public dvc::DvcProcessor {
 public:
  // `cell` (the reliable channel only) receives the chosen format number after the training.
  AudioLossyDvc(std::string name, std::vector<rdp::rdpsnd::AudioFormat> formats,
                std::shared_ptr<std::atomic<std::uint32_t>> cell, bool lossy);

  std::string_view channel_name() const override { return name_; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;

  bool lossy() const { return lossy_; }
  const std::vector<rdp::rdpsnd::AudioFormat>& formats() const { return formats_; }
  std::optional<std::uint16_t> chosen() const { return chosen_; }
  // The client's format behind the chosen number, once chosen.
  std::optional<rdp::rdpsnd::AudioFormat> chosen_format() const;
  bool training_confirmed() const { return training_confirmed_; }

 private:
  std::string name_;
  std::vector<rdp::rdpsnd::AudioFormat> formats_;
  std::shared_ptr<std::atomic<std::uint32_t>> cell_;
  bool lossy_;
  std::vector<rdp::rdpsnd::AudioFormat> client_formats_;
  std::optional<std::uint16_t> chosen_;
  bool training_confirmed_ = false;
};

// One server sound PDU as a dynamic-channel message.
dvc::DynamicChannelMessage owned_audio_pdu(base::Bytes pdu);

}  // namespace tessel::multitransport
