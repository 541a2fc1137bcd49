// Feeds the audio-input channel server a sequence of client PDUs (each prefixed by one length
// byte) with a sink that checks what it is handed; nothing the client sends may make it fail.
#include <cstdint>
#include <cstdlib>

#include "server/rdp/server/audin.hpp"

namespace {

class Sink final : public tessel::audin::AudinSink {
 public:
  void on_format(const tessel::AudioFormat& f) override {
    // Only 16-bit PCM at 44.1 kHz, mono or stereo, is ever opened.
    if (f.format_tag != 1 || f.bits_per_sample != 16 || f.samples_per_sec != 44100 ||
        (f.channels != 1 && f.channels != 2))
      std::abort();
    formatted_ = true;
  }
  void on_data(std::span<const std::uint8_t> pcm) override {
    if (!formatted_) std::abort();
    volatile std::uint8_t sum = 0;
    for (auto b : pcm) sum = static_cast<std::uint8_t>(sum + b);
  }

 private:
  bool formatted_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  tessel::audin::AudinServer server(std::make_unique<Sink>());
  (void)server.start(1);
  base::ByteView in(data, size);
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto r = server.process(1, in.subspan(1, n));
    if (!r) std::abort();
    for (const auto& m : *r) {
      auto bytes = rdp::encode_to_vec(*m);
      if (!bytes) std::abort();
    }
    in = in.subspan(1 + n);
  }
  return 0;
}
