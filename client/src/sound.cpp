#include "client/src/sound.hpp"

#include "client/src/protocol.hpp"
#include "common/base/base64.hpp"
#include "common/base/log.hpp"

namespace kx_rdp::sound {
namespace {

namespace snd = rdp::rdpsnd;
constexpr std::string_view kTarget = "kx_rdp::sound";

rdp::SvcMessage message(base::Bytes pdu) { return rdp::SvcMessage{std::move(pdu), 0}; }

}  // namespace

snd::AudioFormat pcm_format() { return snd::AudioFormat{}; }

bool is_pcm_format(const snd::AudioFormat& f) {
  return f.format_tag == snd::WAVE_FORMAT_PCM && f.channels == 2 && f.samples_per_sec == 44100 &&
         f.bits_per_sample == 16;
}

void Channel::deliver(std::uint16_t format_no, base::ByteView audio) {
  // The client offers one format, so the wave's format number says nothing; before the server
  // took that format there is nothing to play.
  if (!server_format_) {
    KX_DEBUG(kTarget, "wave before a format was agreed dropped", kv("format", format_no));
    return;
  }
  protocol::emit(protocol::Event{protocol::Event::Audio{base::base64_encode(audio)}});
}

base::Result<std::vector<rdp::SvcMessage>> Channel::process(base::ByteView payload) {
  std::vector<rdp::SvcMessage> out;
  if (wave_info_) {
    // The message after a WaveInfo PDU is its Wave PDU (no header of its own).
    auto info = *wave_info_;
    wave_info_.reset();
    auto audio = snd::decode_wave(info, payload);
    if (!audio) {
      KX_WARN(kTarget, "wave refused", kv("error", audio.error().to_string()));
      return out;
    }
    deliver(info.format_no, *audio);
    out.push_back(message(snd::encode_wave_confirm({info.timestamp, info.block_no})));
    return out;
  }
  auto pdu = snd::decode_header(payload);
  if (!pdu) {
    KX_WARN(kTarget, "sound PDU refused", kv("error", pdu.error().to_string()));
    return out;
  }
  switch (pdu->msg_type) {
    case snd::SNDC_FORMATS: {
      auto server = snd::decode_audio_formats(*pdu);
      if (!server) {
        KX_WARN(kTarget, "server formats refused", kv("error", server.error().to_string()));
        break;
      }
      // Our one format, when the server offers it; the client's list indexes our formats.
      snd::AudioFormatsPdu reply;
      reply.flags = snd::TSSNDCAPS_ALIVE | snd::TSSNDCAPS_VOLUME;
      reply.volume = 0xFFFFFFFF;
      reply.version = server->version;
      server_format_.reset();
      for (std::size_t i = 0; i < server->formats.size(); ++i)
        if (is_pcm_format(server->formats[i])) {
          server_format_ = static_cast<std::uint16_t>(i);
          reply.formats.push_back(pcm_format());
          break;
        }
      auto bytes = snd::encode_audio_formats(reply);
      if (!bytes) return std::move(bytes).take_error();
      out.push_back(message(std::move(*bytes)));
      if (server->version >= 6)
        out.push_back(message(snd::encode_quality_mode({snd::HIGH_QUALITY})));
      KX_DEBUG(kTarget, "sound formats exchanged", kv("server_formats", server->formats.size()),
               kv("pcm", server_format_.has_value()), kv("version", server->version));
      break;
    }
    case snd::SNDC_TRAINING: {
      auto t = snd::decode_training(*pdu);
      if (!t) break;
      out.push_back(message(snd::encode_training({t->timestamp, t->pack_size, {}})));
      break;
    }
    case snd::SNDC_WAVE: {
      auto info = snd::decode_wave_info(*pdu);
      if (!info) {
        KX_WARN(kTarget, "wave info refused", kv("error", info.error().to_string()));
        break;
      }
      wave_info_ = *info;
      break;
    }
    case snd::SNDC_WAVE2: {
      auto w = snd::decode_wave2(*pdu);
      if (!w) {
        KX_WARN(kTarget, "wave refused", kv("error", w.error().to_string()));
        break;
      }
      deliver(w->format_no, w->data);
      out.push_back(message(snd::encode_wave_confirm({w->timestamp, w->block_no})));
      break;
    }
    case snd::SNDC_CLOSE:
    case snd::SNDC_SETVOLUME:
    case snd::SNDC_SETPITCH:
      break;
    default:
      KX_DEBUG(kTarget, "sound PDU ignored", kv("type", pdu->msg_type));
      break;
  }
  return out;
}

}  // namespace kx_rdp::sound
