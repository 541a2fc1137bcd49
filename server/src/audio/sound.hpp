// The sound feature's plug-ins: MacSoundFactory, built once by the start-up body, and the
// per-connection MacSoundBackend it builds, which offers the server's formats (AAC first when
// enabled, then PCM), takes the client's first matching one, and runs the system-audio capture
// thread for as long as this connection owns the process-wide generation counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/audio_capture.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/rdp/server/rdpsnd_server.hpp"
#include "server/src/audio/capture_loop.hpp"

namespace quorix::audio {

using rdp::rdpsnd::AudioFormat;

struct EventSenderSlot {
  std::mutex mu;
  std::optional<tessel::ServerEventSender> sender;
};

struct SoundSettings {
  std::optional<std::uint32_t> target_display_id;
  std::shared_ptr<std::atomic<bool>> display_suppressed;
  std::uint32_t aac_bitrate = 128000;
  bool mute_on_minimize = true;
  bool enable_aac = false;
  // The A/V resync hotkey's audio flag: each capture loop rebuilds its stream when it is raised.
  std::shared_ptr<std::atomic<bool>> resync_requested;
};

// How a backend starts its capture thread; tests replace it to watch the calls.
struct SoundHooks {
  std::function<bool()> macos_13_or_later;
  // Whether an AAC encoder can be set up now; without one the backend picks PCM.
  std::function<bool()> aac_available = [] {
    return platform::create_aac_converter().converter != nullptr;
  };
  std::function<std::unique_ptr<platform::AudioCapture>()> make_capture = [] {
    return platform::make_audio_capture();
  };
  std::function<base::Result<void>(CaptureParams, std::unique_ptr<platform::AudioCapture>)> spawn =
      [](CaptureParams p, std::unique_ptr<platform::AudioCapture> c) {
        // The loop's parameters keep the flag alive for as long as the thread reads it.
        std::atomic<bool>* resync = p.resync_requested.get();
        return spawn_capture_thread(std::move(p), std::move(c), resync);
      };
};

// AAC (only when enabled, then first) and PCM, both 2 channels 44.1 kHz 16 bits.
std::vector<AudioFormat> offered_formats(bool enable_aac, std::uint32_t aac_bitrate);

class MacSoundBackend final : public tessel::rdpsnd::RdpsndServerHandler {
 public:
  MacSoundBackend(std::shared_ptr<EventSenderSlot> sender,
                  std::shared_ptr<WaveSenderSlot> audio_sender,
                  std::shared_ptr<std::atomic<std::uint64_t>> generation,
                  const SoundSettings& settings, SoundHooks hooks);

  const std::vector<AudioFormat>& get_formats() const override { return formats_; }
  std::optional<std::size_t> choose_format(const std::vector<AudioFormat>& candidates) override;
  base::Status start(const AudioFormat& format) override;
  void stop() override;

  std::uint64_t my_gen() const { return my_gen_; }
  std::string debug() const;

 private:
  std::shared_ptr<EventSenderSlot> sender_;
  std::shared_ptr<WaveSenderSlot> audio_sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::uint64_t my_gen_ = 0;
  std::vector<AudioFormat> formats_;
  std::shared_ptr<std::atomic<bool>> display_suppressed_;
  std::shared_ptr<std::atomic<bool>> resync_requested_;
  bool mute_on_minimize_;
  std::uint32_t aac_bitrate_;
  std::optional<std::uint32_t> target_display_id_;
  SoundHooks hooks_;
};

class MacSoundFactory final : public tessel::SoundServerFactory {
 public:
  explicit MacSoundFactory(SoundSettings settings, SoundHooks hooks = {});

  void set_sender(tessel::ServerEventSender sender) override;
  std::unique_ptr<tessel::StaticChannelBackend> build_backend() override;
  void set_audio_sender(tessel::WaveSender sender) override;

  // The concrete backend, for tests that drive it without the channel.
  std::unique_ptr<MacSoundBackend> build_sound_backend();
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation() const { return generation_; }

 private:
  SoundSettings settings_;
  SoundHooks hooks_;
  std::shared_ptr<EventSenderSlot> sender_ = std::make_shared<EventSenderSlot>();
  std::shared_ptr<WaveSenderSlot> audio_sender_ = std::make_shared<WaveSenderSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quorix::audio
