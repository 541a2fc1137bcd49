#include "server/rdp/server/rdpsnd_server.hpp"

#include "common/base/log.hpp"

namespace tessel::rdpsnd {
namespace snd = rdp::rdpsnd;
using base::log::kv;

namespace {
constexpr std::string_view kTarget = "tessel_server::rdpsnd";
// A confirm is logged with the first wave and then every 500 (about 12 s of sound).
constexpr std::uint64_t kConfirmLogEvery = 500;
}  // namespace

bool same_sound_format(const AudioFormat& client, const AudioFormat& offered) {
  return client.format_tag == offered.format_tag && client.channels == offered.channels &&
         client.samples_per_sec == offered.samples_per_sec &&
         client.bits_per_sample == offered.bits_per_sample;
}

SoundChannelServer::SoundChannelServer(std::unique_ptr<RdpsndServerHandler> handler,
                                       std::function<std::chrono::steady_clock::time_point()> now)
    : handler_(std::move(handler)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  epoch_ = now_();
}

SoundChannelServer::~SoundChannelServer() {
  if (started_) handler_->stop();
}

std::uint16_t SoundChannelServer::now_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - epoch_).count();
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(ms) & 0xFFFF);
}

base::Result<std::vector<rdp::SvcMessage>> SoundChannelServer::start() {
  snd::AudioFormatsPdu p;
  p.version = kServerVersion;
  p.formats = handler_->get_formats();
  KX_DEBUG(kTarget, "sound channel joined — sending the server formats",
           kv("formats", p.formats.size()));
  return std::vector<rdp::SvcMessage>{{KX_TRY(snd::encode_audio_formats(p))}};
}

base::Result<std::vector<rdp::SvcMessage>> SoundChannelServer::process(base::ByteView payload) {
  std::vector<rdp::SvcMessage> out;
  auto header = snd::decode_header(payload);
  if (!header) {
    KX_WARN(kTarget, "malformed sound PDU ignored", kv("error", header.error().to_string()));
    return out;
  }
  const auto& pdu = *header;
  switch (pdu.msg_type) {
    case snd::SNDC_FORMATS: {
      auto client = snd::decode_audio_formats(pdu);
      if (!client) {
        KX_WARN(kTarget, "malformed client formats ignored",
                kv("error", client.error().to_string()));
        break;
      }
      client_version_ = client->version;
      client_formats_ = std::move(client->formats);
      // A repeated formats PDU renegotiates from scratch.
      if (started_) {
        handler_->stop();
        started_ = false;
      }
      format_no_.reset();
      std::vector<AudioFormat> candidates;
      std::vector<std::uint16_t> numbers;
      const auto& offered = handler_->get_formats();
      for (std::size_t i = 0; i < client_formats_.size() && i <= 0xFFFF; ++i) {
        for (const auto& o : offered) {
          if (same_sound_format(client_formats_[i], o)) {
            candidates.push_back(client_formats_[i]);
            numbers.push_back(static_cast<std::uint16_t>(i));
            break;
          }
        }
      }
      auto chosen = handler_->choose_format(candidates);
      if (!chosen || *chosen >= candidates.size()) {
        KX_INFO(kTarget, "no sound format in common with the client — no sound this session",
                kv("client_formats", client_formats_.size()),
                kv("client_version", client_version_));
        break;
      }
      format_no_ = numbers[*chosen];
      std::string tags;
      for (const auto& f : client_formats_)
        tags += fmt::format("{}{:#06x}", tags.empty() ? "" : ",", f.format_tag);
      KX_INFO(kTarget, "sound format negotiated", kv("format_no", *format_no_),
              kv("tag", fmt::format("{:#06x}", candidates[*chosen].format_tag)),
              kv("client_version", client_version_), kv("client_flags", client->flags),
              kv("client_tags", tags));
      training_sent_ = true;
      out.push_back({snd::encode_training({now_ms(), 0, {}})});
      break;
    }
    case snd::SNDC_QUALITYMODE: {
      auto q = snd::decode_quality_mode(pdu);
      if (q) KX_DEBUG(kTarget, "client quality mode", kv("mode", q->quality_mode));
      break;
    }
    case snd::SNDC_TRAINING: {
      auto t = snd::decode_training(pdu);
      if (!t) {
        KX_WARN(kTarget, "malformed training confirm ignored", kv("error", t.error().to_string()));
        break;
      }
      if (!training_sent_ || !format_no_ || started_) break;
      const std::uint16_t rtt = static_cast<std::uint16_t>(now_ms() - t->timestamp);
      KX_DEBUG(kTarget, "training confirmed — starting sound", kv("rtt_ms", rtt));
      auto st = handler_->start(client_formats_[*format_no_]);
      if (!st) {
        KX_WARN(kTarget, "sound handler did not start", kv("error", st.error().to_string()));
        break;
      }
      started_ = true;
      break;
    }
    case snd::SNDC_WAVECONFIRM: {
      auto c = snd::decode_wave_confirm(pdu);
      if (!c) break;
      ++stats_.confirms;
      stats_.last_confirm_ms = static_cast<std::uint16_t>(now_ms() - c->timestamp);
      stats_.max_confirm_ms = std::max(stats_.max_confirm_ms, stats_.last_confirm_ms);
      if (stats_.confirms == 1 || stats_.confirms % kConfirmLogEvery == 0)
        KX_DEBUG(kTarget, "wave confirms", kv("confirms", stats_.confirms),
                 kv("sent", stats_.waves_sent), kv("last_ms", stats_.last_confirm_ms),
                 kv("max_ms", stats_.max_confirm_ms));
      break;
    }
    default:
      KX_DEBUG(kTarget, "sound PDU not handled — ignoring",
               kv("msg_type", fmt::format("{:#04x}", pdu.msg_type)));
  }
  return out;
}

base::Result<std::vector<rdp::SvcMessage>> SoundChannelServer::wave(base::ByteView audio,
                                                                    std::uint32_t timestamp_ms) {
  std::vector<rdp::SvcMessage> out;
  // Waves before the client is ready have nowhere to go.
  if (!started_ || !format_no_ || audio.empty()) return out;
  const std::uint8_t block = next_block_++;
  const std::uint16_t ts = now_ms();
  if (client_version_ >= 8) {
    snd::Wave2Pdu p{ts, *format_no_, block, timestamp_ms, base::Bytes(audio.begin(), audio.end())};
    out.push_back({KX_TRY(snd::encode_wave2(p))});
  } else {
    if (audio.size() < 4) return out;
    auto pair = KX_TRY(snd::encode_wave(ts, *format_no_, block, audio));
    out.push_back({std::move(pair.first)});
    out.push_back({std::move(pair.second)});
  }
  ++stats_.waves_sent;
  return out;
}

}  // namespace tessel::rdpsnd
