// Feeds client bytes to a connection's static channels as the session does: the input is a
// run of chunks (u16 length, chunk) on the "drdynvc" channel with every base dynamic channel
// registered (advanced input, display control, echo), plus the advanced-input decoder alone.
#include <cstddef>
#include <cstdint>

#include "common/rdp/ainput/ainput.hpp"
#include "server/rdp/server/channels.hpp"

namespace {

class NullDisplay final : public tessel::RdpServerDisplay {
 public:
  asio::awaitable<tessel::DesktopSize> size() override { co_return tessel::DesktopSize{1024, 768}; }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize s) override { co_return s; }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates() override {
    co_return base::Error("none");
  }
};
class NullInput final : public tessel::RdpServerInputHandler {
 public:
  void keyboard(const tessel::KeyboardEvent&) override {}
  void mouse(const tessel::MouseEvent&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  (void)rdp::ainput::decode_mouse_event(input);

  tessel::ChannelSources src;
  src.display = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerDisplay>>>(
      std::make_unique<NullDisplay>());
  src.handler = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerInputHandler>>>(
      std::make_unique<NullInput>());
  src.sender = tessel::create_server_event_channel().first;
  // No blocking pool: decoded input and layouts go nowhere.
  auto channels = tessel::build_channels(src);
  rdp::core::StaticChannelSet set;
  for (auto& p : channels.static_channels) set.insert(std::move(p));
  set.attach_channel_id("drdynvc", 1004);
  (void)set.entries().front().processor->start();

  base::ByteReader r(input);
  while (r.remaining() >= 2) {
    std::uint16_t n = r.u16le("length");
    auto chunk = r.bytes(std::min<size_t>(n, r.remaining()), "chunk");
    (void)set.process_chunk(1004, chunk);
  }
  return 0;
}
