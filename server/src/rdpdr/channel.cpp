#include "server/src/rdpdr/channel.hpp"

#include "common/base/log.hpp"

namespace quorix::rdpdr {
namespace {
constexpr std::string_view kTarget = "tessel_server::rdpdr";
using base::log::kv;
using base::log::Level;
}  // namespace

void RdpdrChannelBackend::set_handle(tessel::RdpdrHandle handle) {
  router_ = handle.router;
  io_.emplace(std::move(handle), limit_);
}

base::Result<std::vector<rdp::SvcMessage>> RdpdrChannelBackend::start() {
  return sequence_.start();
}

base::Result<std::vector<rdp::SvcMessage>> RdpdrChannelBackend::process(base::ByteView payload) {
  auto step = KX_TRY(sequence_.process(payload));
  if (auto* devices = std::get_if<std::vector<AnnouncedDevice>>(&step.event)) {
    if (on_devices_ && io_) on_devices_(*io_, *devices);
  } else if (auto* c = std::get_if<rdp::rdpdr::Completion>(&step.event)) {
    complete(std::move(*c));
  }
  return std::move(step.replies);
}

void RdpdrChannelBackend::complete(rdp::rdpdr::Completion c) {
  if (router_) {
    std::lock_guard l(router_->mutex);
    auto it = router_->waiters.find(c.completion_id);
    if (it != router_->waiters.end()) {
      auto sender = std::move(it->second);
      router_->waiters.erase(it);
      (void)sender.send(std::move(c.bytes));  // a waiter that gave up drops the bytes
      return;
    }
  }
  KX_LOG(Level::Warn, kTarget, "RDPDR: I/O completion with no waiter (dropped)",
         kv("completion_id", c.completion_id));
}

}  // namespace quorix::rdpdr
