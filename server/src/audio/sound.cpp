#include "server/src/audio/sound.hpp"

#include "common/base/log.hpp"
#include "server/src/entry.hpp"

namespace quorix::audio {
namespace snd = rdp::rdpsnd;
using base::log::kv;

namespace {
constexpr std::string_view kTarget = "quorix::audio";
}

std::vector<AudioFormat> offered_formats(bool enable_aac, std::uint32_t aac_bitrate) {
  std::vector<AudioFormat> out;
  if (enable_aac)
    out.push_back(AudioFormat{snd::WAVE_FORMAT_AAC_MS, 2, 44100, aac_bitrate / 8, 4, 16, {}});
  out.push_back(AudioFormat{snd::WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, {}});
  return out;
}

MacSoundBackend::MacSoundBackend(std::shared_ptr<EventSenderSlot> sender,
                                 std::shared_ptr<WaveSenderSlot> audio_sender,
                                 std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                 const SoundSettings& settings, SoundHooks hooks)
    : sender_(std::move(sender)),
      audio_sender_(std::move(audio_sender)),
      generation_(std::move(generation)),
      formats_(offered_formats(settings.enable_aac, settings.aac_bitrate)),
      display_suppressed_(settings.display_suppressed),
      resync_requested_(settings.resync_requested),
      mute_on_minimize_(settings.mute_on_minimize),
      aac_bitrate_(settings.aac_bitrate),
      target_display_id_(settings.target_display_id),
      hooks_(std::move(hooks)) {}

std::optional<std::size_t> MacSoundBackend::choose_format(
    const std::vector<AudioFormat>& candidates) {
  if (candidates.empty()) return std::nullopt;
  if (candidates[0].format_tag != snd::WAVE_FORMAT_AAC_MS || hooks_.aac_available()) return 0;
  // The client takes AAC but no encoder can be made: PCM when the client also has it.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].format_tag == snd::WAVE_FORMAT_PCM) {
      KX_WARN(kTarget, "audio: AAC encode unavailable; falling back to PCM");
      return i;
    }
  }
  KX_WARN(kTarget,
          "audio: AAC encode unavailable and the client has no PCM; this session streams no audio");
  return std::nullopt;
}

base::Status MacSoundBackend::start(const AudioFormat& format) {
  const bool use_aac = format.format_tag == snd::WAVE_FORMAT_AAC_MS;
  KX_DEBUG(kTarget, "audio: starting sound streaming in the negotiated format",
           kv("use_aac", use_aac));
  const bool new_enough =
      hooks_.macos_13_or_later ? hooks_.macos_13_or_later() : is_macos_13_or_later();
  if (!new_enough) {
    KX_INFO(kTarget,
            "audio: ScreenCaptureKit audio needs macOS 13+; this session streams no audio");
    return {};
  }
  my_gen_ = begin_generation(*generation_);
  CaptureParams p;
  p.target_display_id = target_display_id_;
  p.audio_sender = audio_sender_;
  p.generation = generation_;
  p.my_gen = my_gen_;
  p.display_suppressed = display_suppressed_;
  p.aac_bitrate = aac_bitrate_;
  p.mute_on_minimize = mute_on_minimize_;
  p.use_aac = use_aac;
  p.resync_requested = resync_requested_;
  auto spawned = hooks_.spawn(std::move(p), hooks_.make_capture());
  // The session goes on without sound; the error names the failed step.
  if (!spawned)
    KX_WARN(kTarget, "audio: no capture thread", kv("error", spawned.error().to_string()));
  return {};
}

void MacSoundBackend::stop() { end_generation(*generation_, my_gen_); }

std::string MacSoundBackend::debug() const {
  return fmt::format(
      "MacSoundBackend {{ sender, audio_sender, generation: {}, my_gen: {}, formats: {}, "
      "display_suppressed: {}, "
      "mute_on_minimize: {}, aac_bitrate: {}, target_display_id: {} }}",
      generation_->load(std::memory_order_acquire), my_gen_, formats_.size(),
      display_suppressed_ ? (display_suppressed_->load() ? "true" : "false") : "None",
      mute_on_minimize_, aac_bitrate_,
      target_display_id_ ? fmt::format("Some({})", *target_display_id_) : std::string("None"));
}

MacSoundFactory::MacSoundFactory(SoundSettings settings, SoundHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

void MacSoundFactory::set_sender(tessel::ServerEventSender sender) {
  std::lock_guard l(sender_->mu);
  sender_->sender = std::move(sender);
}

void MacSoundFactory::set_audio_sender(tessel::WaveSender sender) {
  std::lock_guard l(audio_sender_->mu);
  audio_sender_->sender = std::move(sender);
}

std::unique_ptr<MacSoundBackend> MacSoundFactory::build_sound_backend() {
  return std::make_unique<MacSoundBackend>(sender_, audio_sender_, generation_, settings_, hooks_);
}

std::unique_ptr<tessel::StaticChannelBackend> MacSoundFactory::build_backend() {
  return std::make_unique<tessel::rdpsnd::SoundChannelServer>(build_sound_backend());
}

}  // namespace quorix::audio
