// The graphics-channel server fed arbitrary client messages: capability advertisements,
// acknowledgements, quality reports, cache offers and garbage, through the channel bridge, with
// the deferred handler callbacks delivered after each; then a frame is queued and drained.
// Nothing may crash, and every reply must be well-formed segmented data.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/egfx/segmented.hpp"
#include "server/rdp/server/bridges.hpp"
#include "server/rdp/server/egfx_server.hpp"

namespace {
struct Counting final : tessel::GfxHandler {
  std::size_t calls = 0;
  void capabilities_advertise(const std::vector<tessel::GfxCapSet>&) override { ++calls; }
  void on_ready(const tessel::GfxCapSet&) override { ++calls; }
  void on_frame_ack(std::uint32_t, std::uint32_t) override { ++calls; }
  void on_qoe_metrics(const tessel::GfxQoeReport&) override { ++calls; }
  std::vector<std::uint16_t> on_cache_import_offer(std::size_t n) override {
    return std::vector<std::uint16_t>(n % 8, 1);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto handler = std::make_shared<Counting>();
  auto cell = std::make_shared<tessel::GfxServerCell>();
  cell->server = std::make_unique<tessel::EgfxServer>(handler);
  tessel::GfxDvcBridge bridge(cell, nullptr);
  (void)bridge.start(3);
  // The input as up to four messages, split at bytes of value 0xA5.
  std::size_t start = 0;
  for (int m = 0; m < 4 && start <= size; ++m) {
    std::size_t end = start;
    while (end < size && data[end] != 0xA5) ++end;
    auto r = bridge.process(3, base::ByteView(data + start, end - start));
    if (r)
      for (const auto& msg : *r) {
        auto* raw = dynamic_cast<const rdp::RawEncodable*>(msg.get());
        if (!raw || !rdp::egfx::unwrap_segmented(raw->bytes())) std::abort();
      }
    start = end + 1;
  }
  std::lock_guard l(cell->mutex);
  auto* srv = static_cast<tessel::EgfxServer*>(cell->server.get());
  if (auto id = srv->create_surface(64, 48, 0x20)) (void)srv->map_surface_to_output(*id, 0, 0);
  const std::uint8_t bits[] = {0, 0, 0, 1, 0x65, 0x88};
  (void)srv->queue_avc420_frame(0, bits, {{0, 0, 63, 47, 22, 100}}, 5);
  for (const auto& msg : srv->take_queued_pdus()) {
    auto* raw = dynamic_cast<const rdp::RawEncodable*>(msg.get());
    if (!raw || !rdp::egfx::unwrap_segmented(raw->bytes())) std::abort();
  }
  return 0;
}
