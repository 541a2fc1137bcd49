// The server side of the "rdpsnd" static channel (MS-RDPEA): announces the sound handler's
// formats, matches them against the client's, trains the client, starts the handler once the
// client confirmed the training, and turns every captured wave into Wave2 (client version 8 and
// later) or WaveInfo + Wave PDUs in the negotiated format. The handler is stopped when the
// channel goes away with its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "server/rdp/server/plugins.hpp"

namespace tessel::rdpsnd {

using rdp::rdpsnd::AudioFormat;

// What a sound feature plugs into the channel. All calls come from the session thread.
class RdpsndServerHandler {
 public:
  virtual ~RdpsndServerHandler() = default;
  // The formats the server offers, in its order of preference.
  virtual const std::vector<AudioFormat>& get_formats() const = 0;
  // Picks one of `candidates` (the client's formats that match an offered one, in the client's
  // order); an index into `candidates`, or none to send no sound.
  virtual std::optional<std::size_t> choose_format(const std::vector<AudioFormat>& candidates) = 0;
  // The client is ready for waves in `format`.
  virtual base::Status start(const AudioFormat& format) = 0;
  virtual void stop() = 0;
};

// The server's protocol version: 8 lets a version-8 client take Wave2 PDUs.
inline constexpr std::uint16_t kServerVersion = 8;

// Whether a client format is the same sound as an offered one (tag, channels, rate, bits).
bool same_sound_format(const AudioFormat& client, const AudioFormat& offered);

// Delivery figures from the client's Wave Confirm PDUs.
struct WaveStats {
  std::uint64_t waves_sent = 0;
  std::uint64_t confirms = 0;
  // Send → confirm time of the latest confirm and the largest seen, in ms (16-bit wrap).
  std::uint32_t last_confirm_ms = 0;
  std::uint32_t max_confirm_ms = 0;
};

class SoundChannelServer final : public StaticChannelBackend {
 public:
  explicit SoundChannelServer(std::unique_ptr<RdpsndServerHandler> handler,
                              std::function<std::chrono::steady_clock::time_point()> now = {});
  ~SoundChannelServer() override;

  base::Result<std::vector<rdp::SvcMessage>> start() override;
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;
  base::Result<std::vector<rdp::SvcMessage>> wave(base::ByteView audio,
                                                  std::uint32_t timestamp_ms) override;
  std::optional<AudioFormat> wave_format() const override {
    if (!started_ || !format_no_ || *format_no_ >= client_formats_.size()) return std::nullopt;
    return client_formats_[*format_no_];
  }

  // The client's format number in use, once a format is chosen.
  std::optional<std::uint16_t> format_no() const { return format_no_; }
  bool streaming() const { return started_; }
  const WaveStats& stats() const { return stats_; }
  RdpsndServerHandler& handler() { return *handler_; }

 private:
  std::uint16_t now_ms() const;

  std::unique_ptr<RdpsndServerHandler> handler_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point epoch_;
  std::uint16_t client_version_ = 0;
  std::vector<AudioFormat> client_formats_;
  std::optional<std::uint16_t> format_no_;
  bool training_sent_ = false;
  bool started_ = false;
  std::uint8_t next_block_ = 0;
  WaveStats stats_;
};

}  // namespace tessel::rdpsnd
