#include "server/rdp/server/multitransport/audio_dvc.hpp"

#include "common/base/log.hpp"
#include "common/rdp/core/encodable.hpp"

namespace tessel::multitransport {
namespace {
namespace snd = rdp::rdpsnd;
using base::log::kv;
constexpr std::string_view kTarget = "tessel_server::multitransport::audio_dvc";
constexpr std::uint16_t kTrainingBytes = 1024;
}  // namespace

dvc::DynamicChannelMessage owned_audio_pdu(base::Bytes pdu) {
  return std::make_unique<rdp::RawEncodable>("RdpsndDvcPdu", std::move(pdu));
}

AudioLossyDvc::AudioLossyDvc(std::string name, std::vector<snd::AudioFormat> formats,
                             std::shared_ptr<std::atomic<std::uint32_t>> cell, bool lossy)
    : name_(std::move(name)), formats_(std::move(formats)), cell_(std::move(cell)), lossy_(lossy) {}

std::optional<snd::AudioFormat> AudioLossyDvc::chosen_format() const {
  if (!chosen_ || *chosen_ >= client_formats_.size()) return std::nullopt;
  return client_formats_[*chosen_];
}

base::Result<dvc::DvcMessages> AudioLossyDvc::start(std::uint32_t) {
  dvc::DvcMessages out;
  if (lossy_) {
    KX_DEBUG(kTarget,
             "lossy audio DVC opened — data-only (no format handshake; it runs on the reliable "
             "AUDIO_PLAYBACK_DVC)",
             kv("channel", name_));
    return out;
  }
  KX_DEBUG(kTarget, "audio output DVC opened — sending Server Audio Formats (v8)",
           kv("channel", name_), kv("formats", formats_.size()));
  snd::AudioFormatsPdu p;
  p.version = 8;
  p.formats = formats_;
  out.push_back(owned_audio_pdu(KX_TRY(snd::encode_audio_formats(p))));
  return out;
}

base::Result<dvc::DvcMessages> AudioLossyDvc::process(std::uint32_t, base::ByteView payload) {
  dvc::DvcMessages out;
  auto pdu = KX_TRY(snd::decode_header(payload));
  switch (pdu.msg_type) {
    case snd::SNDC_FORMATS: {
      auto client = KX_TRY(snd::decode_audio_formats(pdu));
      client_formats_ = std::move(client.formats);
      // A new list renegotiates: the number published for the old list means nothing in the
      // new one, so lossy waves wait for the next Training Confirm.
      training_confirmed_ = false;
      if (!lossy_ && cell_) cell_->store(kNoAudioFormat, std::memory_order_relaxed);
      if (client_formats_.empty()) {
        chosen_.reset();
        KX_WARN(kTarget, "audio DVC: client accepted none of the server formats",
                kv("channel", name_));
        break;
      }
      size_t index = 0;
      for (size_t i = 0; i < client_formats_.size(); ++i)
        if (client_formats_[i].format_tag == snd::WAVE_FORMAT_AAC_MS) {
          index = i;
          break;
        }
      if (index > 0xFFFF) index = 0;
      chosen_ = static_cast<std::uint16_t>(index);
      KX_DEBUG(kTarget, "P2.4b: audio DVC client formats received — awaiting Quality Mode",
               kv("channel", name_), kv("client_formats", client_formats_.size()),
               kv("chosen_wformatno", *chosen_),
               kv("aac", client_formats_[index].format_tag == snd::WAVE_FORMAT_AAC_MS));
      break;
    }
    case snd::SNDC_QUALITYMODE: {
      auto q = KX_TRY(snd::decode_quality_mode(pdu));
      KX_DEBUG(kTarget, "audio DVC quality mode — sending Training", kv("channel", name_),
               kv("quality", q.quality_mode));
      out.push_back(owned_audio_pdu(
          snd::encode_training({0, kTrainingBytes, base::Bytes(kTrainingBytes, 0)})));
      break;
    }
    case snd::SNDC_TRAINING: {
      (void)KX_TRY(snd::decode_training(pdu));
      training_confirmed_ = true;
      if (!lossy_ && cell_ && chosen_) cell_->store(*chosen_, std::memory_order_relaxed);
      KX_DEBUG(kTarget,
               "P2.4b GREEN: reliable audio DVC negotiated + training confirmed over TCP — lossy "
               "wave path can now "
               "stream Wave2 over the tunnel with this format index",
               kv("channel", name_),
               kv("chosen_wformatno", chosen_ ? std::int64_t{*chosen_} : std::int64_t{-1}));
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace tessel::multitransport
