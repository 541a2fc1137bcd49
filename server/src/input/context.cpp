#include "server/src/input/context.hpp"

#include "common/base/env.hpp"
#include "common/base/knobs.hpp"
#include "server/src/runloop_thread.hpp"

namespace quorix::input {

std::uint64_t InputContext::ms_since_base() const {
  auto now = platform.clock->now();
  if (now < state.time_base) return 0;
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.time_base).count());
}

std::uint64_t mods_resync_idle_from(const std::optional<std::string>& value) {
  if (!value) return 10000;
  std::string_view t = base::knobs::trim(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 10000;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 10000;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 10000;
    v = v * 10 + d;
  }
  return v;
}

std::shared_ptr<InputContext> process_context() {
  static std::shared_ptr<InputContext> ctx = [] {
    InputPlatform p;
    p.poster = &platform::event_poster();
    p.ax = &platform::accessibility();
    p.sources = &platform::input_sources();
    p.displays = &platform::displays();
    p.runner = &platform::system_command_runner();
    p.clock = &base::system_clock();
    p.run_on_loop = [](std::function<void()> job) {
      runloop_thread::shared().submit(std::move(job));
    };
    p.hud = [](switcher_hud::HudMessage m) { switcher_hud::send(std::move(m)); };
    auto c = std::make_shared<InputContext>(std::move(p));
    c->switches = input_switches();
    c->no_remap_apps = no_remap_apps();
    c->hud_display_id = overlay_display();
    c->mods_resync_idle_ms = mods_resync_idle_from(base::env::get("QUORIX_MODS_RESYNC_IDLE_MS"));
    return c;
  }();
  return ctx;
}

}  // namespace quorix::input
