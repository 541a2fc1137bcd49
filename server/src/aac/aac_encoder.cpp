#include "server/src/aac/aac_encoder.hpp"

#include <algorithm>

#include "common/base/log.hpp"

namespace quorix::aac {
namespace {

constexpr std::string_view kTarget = "quorix::aac";

// The PCM of one encode call, handed to the converter's input callback.
struct EncodeInput {
  const std::uint8_t* data = nullptr;
  size_t usable = 0;  // whole frames only
  size_t consumed = 0;
  size_t bytes_per_frame = 4;
};

std::int32_t input_data_proc(std::uint32_t& frames, const std::uint8_t*& data, void* user) {
  auto* in = static_cast<EncodeInput*>(user);
  const size_t available = (in->usable - in->consumed) / in->bytes_per_frame;
  const size_t n = std::min<size_t>(available, frames);
  if (n == 0) {
    frames = 0;
    data = nullptr;
    return platform::kAacStatusNoData;
  }
  data = in->data + in->consumed;
  in->consumed += n * in->bytes_per_frame;
  frames = static_cast<std::uint32_t>(n);
  return platform::kAacStatusOk;
}

}  // namespace

base::Result<AacEncoder> AacEncoder::create(std::uint32_t bitrate) {
  return create(platform::create_aac_converter(), bitrate);
}

base::Result<AacEncoder> AacEncoder::create(platform::AacConverterResult conv, std::uint32_t bitrate) {
  if (!conv.converter || conv.status != platform::kAacStatusOk) {
    return base::Error(fmt::format("AudioConverterNew failed (OSStatus {}); AAC encode unavailable. Falling back "
                                   "to PCM is automatic if the client also advertised PCM.",
                                   conv.status));
  }
  const std::int32_t st = conv.converter->set_bitrate(bitrate);
  if (st != platform::kAacStatusOk) {
    KX_WARN(kTarget, "AudioConverter rejected the requested AAC bitrate; using encoder default",
            kv("requested_bitrate", bitrate), kv("os_status", st));
  }
  AacEncoder enc(std::move(conv.converter));
  enc.out_.assign(kOutputBufferBytes, 0);
  return enc;
}

base::Result<std::vector<base::Bytes>> AacEncoder::encode(std::span<const std::uint8_t> pcm) {
  std::vector<base::Bytes> packets;
  const size_t bpf = static_cast<size_t>(channels_) * 2;
  if (channels_ == 0 || !converter_) return packets;
  const size_t frames = pcm.size() / bpf;
  if (frames == 0) return packets;
  EncodeInput in{pcm.data(), frames * bpf, 0, bpf};
  for (;;) {
    std::uint32_t count = 0, size = 0;
    const std::int32_t st = converter_->fill(&input_data_proc, &in, out_, count, size);
    if (st == platform::kAacStatusNoData) break;
    if (st != platform::kAacStatusOk)
      return base::Error(fmt::format("AudioConverterFillComplexBuffer failed (OSStatus {})", st));
    if (count == 0) break;
    const size_t n = std::min<size_t>(size, kOutputBufferBytes);
    packets.emplace_back(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return packets;
}

}  // namespace quorix::aac
