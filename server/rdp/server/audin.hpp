// AudinServer: the server side of the audio-input dynamic channel "AUDIO_INPUT" (MS-RDPEAI). It
// asks for the client's microphone formats, opens the microphone in the first 16-bit PCM
// 44.1 kHz mono or stereo one, and hands every Data PDU's samples to its sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/rdp/audin/audin.hpp"
#include "common/rdp/core/encodable.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/audin_sink.hpp"

namespace tessel::audin {

// One PDU the server sends: the MessageId byte, then the payload.
class AudinMsg final : public rdp::Encodable {
 public:
  AudinMsg(std::uint8_t message_id, base::Bytes payload)
      : id_(message_id), payload_(std::move(payload)) {}
  std::string_view name() const override { return "AUDIO_INPUT_MSG"; }
  size_t size() const override { return payload_.size() + 1; }
  base::Status encode(std::span<std::uint8_t> out) const override;

 private:
  std::uint8_t id_;
  base::Bytes payload_;
};

// AUDIO_FORMAT into a zero-filled buffer of exactly its size.
base::Bytes encode_audio_format(const rdp::audin::AudioFormat& f);

// The formats the server offers: 16-bit PCM at 44.1 kHz, mono then stereo.
std::vector<rdp::audin::AudioFormat> server_formats();

class AudinServer final : public dvc::DvcProcessor {
 public:
  explicit AudinServer(std::unique_ptr<AudinSink> sink) : sink_(std::move(sink)) {}

  std::string_view channel_name() const override { return rdp::audin::kChannelName; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  void close(std::uint32_t) override {}

  const std::vector<rdp::audin::AudioFormat>& client_formats() const { return client_formats_; }
  const std::optional<rdp::audin::AudioFormat>& current_format() const { return current_format_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t packets() const { return packets_; }

 private:
  std::vector<rdp::audin::AudioFormat> client_formats_;
  std::optional<rdp::audin::AudioFormat> current_format_;
  std::unique_ptr<AudinSink> sink_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t packets_ = 0;
};

}  // namespace tessel::audin
