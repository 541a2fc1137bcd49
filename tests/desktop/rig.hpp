// The sim display registry and configuration with a virtual display, and a headless platform
// whose sleeps, helper requests, thread starts and window gathering all land in the
// configuration's record, so one list shows a whole engage or restore in order.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/display_config.hpp"
#include "server/src/virtual_display/headless.hpp"
#include "server/src/virtual_display/virtual_display.hpp"

namespace kx_test {

struct HeadlessRig {
  explicit HeadlessRig(std::vector<quorix::platform::DisplayRect> physical = {{0, 0, 1512, 982}},
                       std::uint32_t vd_w = 1920, std::uint32_t vd_h = 1080)
      : vds(std::move(physical)), cfg(vds) {
    auto made = quorix::virtual_display::create_virtual_display(vds, vd_w, vd_h, "quorix");
    if (made) vd.emplace(std::move(made).value());
  }
  quorix::platform::DisplayId vd_id() const { return vd ? vd->id() : 0; }

  // Replies for the helper, in order; when they run out every request is refused.
  std::deque<base::Result<std::uint16_t>> replies;
  bool keep_main = true;

  quorix::virtual_display::HeadlessPlatform platform() {
    quorix::virtual_display::HeadlessPlatform p;
    p.config = &cfg;
    p.sleep = [this](std::chrono::milliseconds d) { cfg.note(fmt::format("sleep {}", d.count())); };
    p.shield_request = [this](std::span<const std::uint8_t> r) -> base::Result<std::uint16_t> {
      cfg.note(r.size() == 1 ? "helper LOWER" : "helper SHOW");
      if (replies.empty()) return base::Error("connection refused");
      auto out = std::move(replies.front());
      replies.pop_front();
      return out;
    };
    p.spawn = [this](std::function<void()>) { cfg.note("spawn gather-after-displace"); };
    p.gather_windows = [this](quorix::platform::DisplayId id) {
      cfg.note(fmt::format("gather {}", id));
      return std::size_t{0};
    };
    p.keep_physical_main = [this] { return keep_main; };
    return p;
  }

  quorix::platform::SimVirtualDisplays vds;
  quorix::platform::SimDisplayConfiguration cfg;
  std::optional<quorix::virtual_display::VirtualDisplay> vd;
};

}  // namespace kx_test
