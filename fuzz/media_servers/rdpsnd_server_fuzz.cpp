// Feeds the sound channel server a sequence of client PDUs (each prefixed by one length byte)
// with a recording handler, sending a wave after each; nothing the client sends may crash it,
// and every wave it emits must decode.
#include <cstdint>
#include <cstdlib>

#include "server/rdp/server/rdpsnd_server.hpp"

namespace {

namespace snd = rdp::rdpsnd;

class Handler final : public tessel::rdpsnd::RdpsndServerHandler {
 public:
  const std::vector<snd::AudioFormat>& get_formats() const override { return formats_; }
  std::optional<std::size_t> choose_format(const std::vector<snd::AudioFormat>& c) override {
    if (c.empty()) return std::nullopt;
    return c.size() - 1;
  }
  base::Status start(const snd::AudioFormat&) override { return {}; }
  void stop() override {}

 private:
  std::vector<snd::AudioFormat> formats_{
      snd::AudioFormat{snd::WAVE_FORMAT_AAC_MS, 2, 44100, 16000, 4, 16, {}}, snd::AudioFormat{}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  tessel::rdpsnd::SoundChannelServer server(std::make_unique<Handler>());
  (void)server.start();
  base::ByteView in(data, size);
  const base::Bytes audio(64, 0x5a);
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto r = server.process(in.subspan(1, n));
    if (!r) std::abort();  // the channel never fails on client input
    in = in.subspan(1 + n);
    auto w = server.wave(audio, 7);
    if (!w) std::abort();
    for (const auto& m : *w) {
      auto h = snd::decode_header(m.data);
      if (h && h->msg_type == snd::SNDC_WAVE2 && !snd::decode_wave2(*h)) std::abort();
    }
  }
  return 0;
}
