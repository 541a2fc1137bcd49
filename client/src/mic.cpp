#include "client/src/mic.hpp"

#include "client/src/protocol.hpp"
#include "client/src/sound.hpp"
#include "common/base/log.hpp"
#include "common/rdp/audin/audin.hpp"

namespace kx_rdp::mic {
namespace {

namespace ai = rdp::audin;
constexpr std::string_view kTarget = "kx_rdp::mic";

void emit_open(bool open) { protocol::emit(protocol::Event{protocol::Event::Mic{open}}); }

}  // namespace

base::Result<std::vector<base::Bytes>> Capture::process(base::ByteView message) {
  std::vector<base::Bytes> out;
  auto id = KX_TRY(ai::message_id(message));
  switch (id) {
    case ai::MSG_SNDIN_VERSION: {
      auto v = KX_TRY(ai::decode_version(message));
      out.push_back(ai::encode_version(std::min(v, ai::SNDIN_VERSION_Version_2)));
      break;
    }
    case ai::MSG_SNDIN_FORMATS: {
      auto server = KX_TRY(ai::decode_formats(message));
      ai::FormatsPdu reply;
      offered_pcm_ = false;
      for (const auto& f : server.formats)
        if (sound::is_pcm_format(f)) {
          reply.formats.push_back(sound::pcm_format());
          offered_pcm_ = true;
          break;
        }
      out.push_back(KX_TRY(ai::encode_formats(reply)));
      break;
    }
    case ai::MSG_SNDIN_OPEN: {
      auto o = KX_TRY(ai::decode_open(message));
      const bool accept = offered_pcm_ && o.initial_format == 0 && sound::is_pcm_format(o.format) &&
                          o.frames_per_packet >= 1 && o.frames_per_packet <= kMaxFramesPerPacket;
      if (!accept) {
        KX_INFO(kTarget, "microphone open refused", kv("tag", o.format.format_tag),
                kv("rate", o.format.samples_per_sec), kv("channels", o.format.channels),
                kv("frames", o.frames_per_packet));
        out.push_back(ai::encode_open_reply(kEFail));
        break;
      }
      pending_.clear();
      packet_size_ = std::size_t{o.frames_per_packet} * kFrameBytes;
      out.push_back(ai::encode_format_change(o.initial_format));
      out.push_back(ai::encode_open_reply(kOk));
      emit_open(true);
      break;
    }
    case ai::MSG_SNDIN_FORMATCHANGE: {
      auto f = KX_TRY(ai::decode_format_change(message));
      // Only our one format exists: the packet size stays, what waited is discarded.
      pending_.clear();
      if (open()) out.push_back(ai::encode_format_change(f));
      break;
    }
    default:
      KX_DEBUG(kTarget, "audio-input message ignored", kv("id", id));
      break;
  }
  return out;
}

std::vector<base::Bytes> Capture::feed(base::ByteView bytes) {
  std::vector<base::Bytes> out;
  if (!open()) return out;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() > kMaxPendingBytes) {
    // The fewest whole frames from the front that leave at most the limit.
    std::size_t excess = pending_.size() - kMaxPendingBytes;
    std::size_t drop = (excess + kFrameBytes - 1) / kFrameBytes * kFrameBytes;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  std::size_t at = 0;
  while (pending_.size() - at >= packet_size_) {
    out.push_back(ai::encode_incoming_data());
    out.push_back(ai::encode_data(base::ByteView(pending_.data() + at, packet_size_)));
    at += packet_size_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

void Capture::close() {
  const bool was_open = open();
  pending_.clear();
  packet_size_ = 0;
  if (was_open) emit_open(false);
}

}  // namespace kx_rdp::mic
