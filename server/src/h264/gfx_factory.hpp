// The graphics factory the session engine asks for every connection's graphics-pipeline
// server, and the handler that server calls back: capability evaluation (AVC420 support, the
// HEVC wish), the hand-over of the connection's initial state, acknowledgements and quality
// reports into the pipeline.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/rdp/server/egfx_server.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

// One per connection, owned by that connection's graphics server. Acts on the shared state
// only while it belongs to this handler's generation.
class EgfxHandler final : public tessel::GfxHandler {
 public:
  // The pipeline is held weakly: the shared state holds this connection's server, which holds
  // this handler.
  EgfxHandler(std::weak_ptr<EgfxPipeline> pipeline, std::shared_ptr<StateCell> pending,
              std::uint64_t generation)
      : pipeline_(std::move(pipeline)), pending_(std::move(pending)), generation_(generation) {}
  void capabilities_advertise(const std::vector<tessel::GfxCapSet>& sets) override;
  void on_ready(const tessel::GfxCapSet& negotiated) override;
  void on_frame_ack(std::uint32_t frame_id, std::uint32_t queue_depth) override;
  void on_qoe_metrics(const tessel::GfxQoeReport& report) override;
  void on_surface_created(std::uint16_t id, std::uint16_t w, std::uint16_t h, bool mapped) override;
  void on_close() override;
  void on_refused() override;
  std::uint32_t max_frames_in_flight() const override { return 0xFFFFFFFFu; }
  std::vector<std::uint16_t> on_cache_import_offer(std::size_t entries) override;
  // The connection's server cell, held weakly: the cell owns the server, which owns this handler.
  // The pending state gets it only when it moves into the pipeline, so a connection whose client
  // never advertises capabilities leaves no reference cycle behind.
  void set_server_cell(std::weak_ptr<tessel::GfxServerCell> cell) {
    server_cell_ = std::move(cell);
  }
  // The client cannot open the graphics channel on this connection (`why`, for the log): the
  // pipeline is declined at once, as for capabilities without AVC420, so nothing waits for it.
  void decline_unopened(std::string_view why);

 private:
  // Moves this connection's initial state into the pipeline (once), then, while the state is
  // still this connection's, runs `then` on it under the state's lock and returns true. What
  // the previous connection left there is released after the lock.
  bool adopt_pending(EgfxPipeline& pipeline, const std::function<void(EgfxState&)>& then);

  std::weak_ptr<EgfxPipeline> pipeline_;
  std::shared_ptr<StateCell> pending_;
  std::weak_ptr<tessel::GfxServerCell> server_cell_;
  std::uint64_t generation_;
};

// Keeps every default except on_ready, which warns: the engine took the fallback path.
class StubHandler final : public tessel::GfxHandler {
 public:
  void on_ready(const tessel::GfxCapSet& negotiated) override;
};

class MacGfxFactory final : public tessel::GfxServerFactory {
 public:
  explicit MacGfxFactory(SharedPipeline pipeline) : pipeline_(std::move(pipeline)) {}
  void set_sender(tessel::ServerEventSender sender) override;
  std::unique_ptr<tessel::dvc::DvcProcessor> build_backend() override;
  std::optional<tessel::GfxHandleTriple> build_server_with_handle() override;
  void connection_without_dynamic_channels(const tessel::GfxServerHandle& connection) override;

 private:
  SharedPipeline pipeline_;
  // Each live connection's server cell with its handler (expired ones are dropped as new
  // connections come).
  std::vector<std::pair<std::weak_ptr<tessel::GfxServerCell>, std::weak_ptr<EgfxHandler>>>
      handlers_;
};

// The connect-time bitrate: a third of the ceiling on a slow link, never below the floor.
std::uint32_t seed_bitrate(bool adaptive, std::uint32_t ceiling, std::uint32_t floor,
                           std::uint32_t seed_rtt_ms, std::uint32_t link_rtt_ms);

}  // namespace quorix::h264
