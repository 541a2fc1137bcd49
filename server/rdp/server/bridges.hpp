// Dynamic-channel bridges: advanced input to the input handler, the display-control channel
// to the display source, and the graphics channel to the connection's graphics server.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/rdp/ainput/ainput.hpp"
#include "common/rdp/disp/disp.hpp"
#include "common/runtime/pool.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/display.hpp"
#include "server/rdp/server/plugins.hpp"

namespace tessel {

// The mouse event an advanced-input event stands for (the first flag that matches wins; an
// event with none of them is a move to the origin).
MouseEvent map_ainput_event(const rdp::ainput::MouseEventPdu& e);

// "FreeRDP::Advanced::Input": decodes the client's mouse events and hands them to the input
// handler from the blocking pool, one job at a time so they arrive in order.
// The most advanced-input events waiting for the input handler; more are dropped.
inline constexpr std::size_t kAInputQueueCapacity = 1024;

class AInputHandler final : public dvc::DvcProcessor {
 public:
  AInputHandler(SharedInputHandler handler, std::shared_ptr<runtime::BlockingPool> pool);
  std::string_view channel_name() const override { return rdp::ainput::kChannelName; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<rdp::ainput::MouseEventPdu> events;
    bool draining = false;
    bool full_logged = false;
  };
  static void drain(const std::shared_ptr<Queue>& q, const SharedInputHandler& handler);
  SharedInputHandler handler_;
  std::shared_ptr<runtime::BlockingPool> pool_;
  std::shared_ptr<Queue> queue_;
};

// Hands the client's monitor layouts to the display source from the blocking pool.
class DisplayControlBackend {
 public:
  DisplayControlBackend(SharedDisplay display, std::shared_ptr<runtime::BlockingPool> pool)
      : display_(std::move(display)), pool_(std::move(pool)) {}
  void monitor_layout(rdp::disp::MonitorLayoutPdu layout);

 private:
  SharedDisplay display_;
  std::shared_ptr<runtime::BlockingPool> pool_;
};

// "Microsoft::Windows::RDS::DisplayControl": announces its capabilities at start and passes
// each monitor layout to the backend.
class DisplayControlServer final : public dvc::DvcProcessor {
 public:
  explicit DisplayControlServer(DisplayControlBackend backend) : backend_(std::move(backend)) {}
  std::string_view channel_name() const override { return rdp::disp::kChannelName; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;

 private:
  DisplayControlBackend backend_;
};

inline constexpr std::string_view kGfxChannelName = "Microsoft::Windows::RDS::Graphics";

// "Microsoft::Windows::RDS::Graphics": forwards to the connection's graphics server under its
// mutex; replies are dropped while `discard` is raised.
class GfxDvcBridge final : public dvc::DvcProcessor {
 public:
  GfxDvcBridge(GfxServerHandle handle, std::shared_ptr<std::atomic<bool>> discard)
      : handle_(std::move(handle)), discard_(std::move(discard)) {}
  std::string_view channel_name() const override { return kGfxChannelName; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  void close(std::uint32_t channel_id) override;
  void refused(std::uint32_t channel_id) override;

 private:
  GfxServerHandle handle_;
  std::shared_ptr<std::atomic<bool>> discard_;
};

}  // namespace tessel
