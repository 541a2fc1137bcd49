#include "server/rdp/server/audin.hpp"

#include <cstring>

#include "common/base/bytes.hpp"
#include "common/base/log.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace tessel::audin {
namespace ai = rdp::audin;
using base::log::kv;

namespace {

constexpr std::string_view kTarget = "tessel_server::audin";
constexpr std::uint32_t kSessionVersion = 1;
constexpr std::size_t kMaxReserved = 64;
constexpr std::uint64_t kProgressEvery = 200;

dvc::DynamicChannelMessage msg(std::uint8_t id, base::Bytes payload) {
  return std::make_unique<AudinMsg>(id, std::move(payload));
}

std::uint32_t u32_at(base::ByteView p, std::size_t off) {
  return static_cast<std::uint32_t>(p[off]) | (static_cast<std::uint32_t>(p[off + 1]) << 8) |
         (static_cast<std::uint32_t>(p[off + 2]) << 16) |
         (static_cast<std::uint32_t>(p[off + 3]) << 24);
}

void put_u32(base::Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool usable(const ai::AudioFormat& f) {
  return f.format_tag == 1 && f.bits_per_sample == 16 && f.samples_per_sec == 44100 &&
         (f.channels == 1 || f.channels == 2);
}

ai::AudioFormat opened_from(const ai::AudioFormat& entry) {
  return ai::AudioFormat{1,  entry.channels,  44100, entry.avg_bytes_per_sec, entry.block_align,
                         16, entry.extra_data};
}

tessel::AudioFormat to_sink(const ai::AudioFormat& f) {
  return tessel::AudioFormat{f.format_tag,        f.channels,    f.samples_per_sec,
                             f.avg_bytes_per_sec, f.block_align, f.bits_per_sample,
                             f.extra_data};
}

}  // namespace

base::Status AudinMsg::encode(std::span<std::uint8_t> out) const {
  if (out.size() < size()) return rdp::not_enough_bytes(name(), out.size(), size());
  out[0] = id_;
  if (!payload_.empty()) std::memcpy(out.data() + 1, payload_.data(), payload_.size());
  return {};
}

base::Bytes encode_audio_format(const ai::AudioFormat& f) {
  base::Bytes out(f.encoded_size(), 0);
  auto n = rdp::rdpsnd::encode_audio_format(f, out);
  // The buffer has exactly the format's size, so only a broken encoder can fail here.
  if (!n) base::result_misuse("AUDIO_FORMAT encode into an exact-size buffer");
  return out;
}

std::vector<ai::AudioFormat> server_formats() {
  return {ai::AudioFormat{1, 1, 44100, 88200, 2, 16, {}},
          ai::AudioFormat{1, 2, 44100, 176400, 4, 16, {}}};
}

base::Result<dvc::DvcMessages> AudinServer::start(std::uint32_t) {
  KX_INFO(kTarget, "MS-RDPEAI AUDIO_INPUT channel opened — sending Version");
  dvc::DvcMessages out;
  base::Bytes p;
  put_u32(p, kSessionVersion);
  out.push_back(msg(ai::MSG_SNDIN_VERSION, std::move(p)));
  return out;
}

base::Result<dvc::DvcMessages> AudinServer::process(std::uint32_t, base::ByteView payload) {
  dvc::DvcMessages out;
  if (payload.empty()) {
    KX_WARN(kTarget, "MS-RDPEAI message empty — ignoring");
    return out;
  }
  switch (payload[0]) {
    case ai::MSG_SNDIN_VERSION: {
      const std::uint32_t client_version = payload.size() >= 5 ? u32_at(payload, 1) : 0;
      KX_INFO(kTarget, "MS-RDPEAI client Version — sending server Sound Formats",
              kv("client_version", client_version), kv("session_version", kSessionVersion));
      base::Bytes p;
      const auto formats = server_formats();
      base::Bytes list;
      for (const auto& f : formats) {
        auto e = encode_audio_format(f);
        list.insert(list.end(), e.begin(), e.end());
      }
      put_u32(p, static_cast<std::uint32_t>(formats.size()));
      put_u32(p, static_cast<std::uint32_t>(list.size()));
      p.insert(p.end(), list.begin(), list.end());
      out.push_back(msg(ai::MSG_SNDIN_FORMATS, std::move(p)));
      break;
    }
    case ai::MSG_SNDIN_FORMATS: {
      std::vector<ai::AudioFormat> list;
      if (payload.size() >= 9) {
        const std::uint32_t n = u32_at(payload, 1);
        list.reserve(std::min<std::size_t>(n, kMaxReserved));
        base::ByteReader r(payload.subspan(9));
        for (std::uint32_t i = 0; i < n; ++i) {
          auto f = rdp::rdpsnd::read_audio_format(r);
          if (!f) break;
          list.push_back(std::move(*f));
        }
      }
      client_formats_ = std::move(list);
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < client_formats_.size(); ++i) {
        if (usable(client_formats_[i])) {
          index = i;
          break;
        }
      }
      if (!index) {
        KX_WARN(kTarget,
                "MS-RDPEAI client offered no 16-bit PCM 44.1 kHz format — not opening the mic",
                kv("offered", client_formats_.size()));
        break;
      }
      auto opened = opened_from(client_formats_[*index]);
      KX_INFO(kTarget, "MS-RDPEAI client Sound Formats — opening the mic", kv("index", *index),
              kv("channels", opened.channels), kv("rate", opened.samples_per_sec),
              kv("bits", opened.bits_per_sample));
      const std::uint32_t frames_per_packet =
          std::max<std::uint32_t>(opened.samples_per_sec / 100, 1);
      if (sink_) sink_->on_format(to_sink(opened));
      base::Bytes p;
      put_u32(p, frames_per_packet);
      put_u32(p, static_cast<std::uint32_t>(*index));
      auto e = encode_audio_format(opened);
      p.insert(p.end(), e.begin(), e.end());
      current_format_ = std::move(opened);
      out.push_back(msg(ai::MSG_SNDIN_OPEN, std::move(p)));
      break;
    }
    case ai::MSG_SNDIN_OPEN_REPLY: {
      const std::uint32_t result = payload.size() >= 5 ? u32_at(payload, 1) : 0xFFFFFFFFu;
      if (result == 0)
        KX_INFO(kTarget, "MS-RDPEAI Open Reply S_OK — client will now stream the mic");
      else
        KX_WARN(kTarget, "MS-RDPEAI Open Reply failed",
                kv("hresult", fmt::format("0x{:08x}", result)));
      break;
    }
    case ai::MSG_SNDIN_DATA_INCOMING:
      KX_DEBUG(kTarget, "MS-RDPEAI Data Incoming");
      break;
    case ai::MSG_SNDIN_DATA: {
      const auto data = payload.subspan(1);
      total_bytes_ += data.size();
      ++packets_;
      if (current_format_ && sink_) sink_->on_data(data);
      if (packets_ == 1 || packets_ % kProgressEvery == 0)
        KX_INFO(kTarget, "MS-RDPEAI receiving microphone audio from the client",
                kv("packets", packets_), kv("total_bytes", total_bytes_),
                kv("last_len", data.size()));
      break;
    }
    case ai::MSG_SNDIN_FORMATCHANGE: {
      std::optional<std::uint32_t> index;
      if (payload.size() >= 5) index = u32_at(payload, 1);
      if (index && *index < client_formats_.size() && usable(client_formats_[*index])) {
        auto f = opened_from(client_formats_[*index]);
        // A client confirms the format of the Open with a Format Change to the same index
        // before its Open Reply: the stream goes on unchanged, so the sink is not restarted
        // (a restart would split the recording at its very start).
        if (current_format_ && *current_format_ == f) {
          KX_DEBUG(kTarget, "MS-RDPEAI Format Change confirms the current format",
                   kv("index", *index));
          break;
        }
        KX_INFO(kTarget, "MS-RDPEAI Format Change — continuing in the new format",
                kv("index", *index));
        if (sink_) sink_->on_format(to_sink(f));
        current_format_ = std::move(f);
      } else {
        KX_WARN(kTarget,
                "MS-RDPEAI Format Change to an unsupported format — dropping the mic audio",
                kv("index", index ? fmt::format("Some({})", *index) : std::string("None")));
        current_format_.reset();
      }
      break;
    }
    default:
      KX_DEBUG(kTarget, "MS-RDPEAI message not handled — ignoring",
               kv("message_id", fmt::format("0x{:02x}", payload[0])));
  }
  return out;
}

}  // namespace tessel::audin
