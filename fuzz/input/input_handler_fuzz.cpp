// Arbitrary sequences of client keyboard and mouse events, with time passing between them,
// through the input handler on the recording platform: no crash, no hang, and every posted
// pointer position finite and on the display.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/src/input/input_handler.hpp"

namespace {

using namespace quorix;

// Refuses to start anything.
struct NoCommands final : platform::CommandRunner {
  base::Result<platform::CommandOutput> run(const std::vector<std::string>&,
                                            const platform::CommandOptions&) override {
    return base::Error("no commands while fuzzing");
  }
  base::Result<std::unique_ptr<platform::Child>> spawn(const std::vector<std::string>&) override {
    return base::Error("no commands while fuzzing");
  }
};

// The platform lives for the whole process: threads the handler starts (re-activation after
// 420 ms) may outlive one input.
struct Platform {
  platform::SimEventPoster poster;
  platform::SimAccessibility ax;
  platform::SimDisplays displays{platform::SimDisplays::Config{1440, 900, 1, 1, {}}};
  base::ManualClock clock;
  NoCommands runner;
  Platform() {
    platform::SimAccessibility::App a;
    a.pid = 10;
    a.info.bundle = "com.example.a";
    a.windows = {{1, {0, 0}}, {2, {5000, 5000}}};
    ax.add(a);
    a.pid = 11;
    a.info.bundle = "com.example.b";
    a.windows = {};
    ax.add(a);
    ax.set_workspace_front(10);
  }
};
Platform& plat() {
  static Platform* p = new Platform();
  return *p;
}

struct Rig {
  platform::SimEventPoster& poster = plat().poster;
  base::ManualClock& clock = plat().clock;
  std::shared_ptr<input::InputContext> ctx;
  std::shared_ptr<std::atomic<std::uint32_t>> klid =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> size =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> letterbox = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reset = std::make_shared<std::atomic<bool>>(false);
  Rig() {
    input::InputPlatform p;
    p.poster = &plat().poster;
    p.ax = &plat().ax;
    p.sources = &platform::input_sources();
    p.displays = &plat().displays;
    p.runner = &plat().runner;
    p.clock = &plat().clock;
    p.run_on_loop = [](std::function<void()>) {};
    p.hud = [](switcher_hud::HudMessage) {};
    ctx = std::make_shared<input::InputContext>(std::move(p));
    poster.take();
  }
};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() { return std::uint16_t(u8() | (u8() << 8)); }
  std::uint32_t u32() { return std::uint32_t(u16() | (std::uint32_t(u16()) << 16)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  Reader r{data, size};
  std::uint8_t switches = r.u8();
  rig.ctx->switches.map_ctrl_to_cmd = switches & 1;
  rig.ctx->switches.alt_tab_switch = switches & 2;
  rig.ctx->switches.alt_backtick_switch = switches & 4;
  rig.ctx->switches.app_switcher_hud = switches & 8;
  rig.size->store(r.u32());
  rig.letterbox->store(switches & 16);
  input::InputHandlerConfig c;
  c.client_layout = rig.klid;
  c.client_size = rig.size;
  c.letterbox = rig.letterbox;
  c.input_reset = rig.reset;
  input::MacInputHandler h(rig.ctx, std::move(c));
  while (r.n > 0) {
    std::uint8_t op = r.u8();
    switch (op % 12) {
      case 0:
      case 1: {
        std::uint8_t sc = r.u8();
        bool ext = op & 0x10;
        if (op % 12 == 0)
          h.keyboard(tessel::KeyPressed{sc, ext});
        else
          h.keyboard(tessel::KeyReleased{sc, ext});
        break;
      }
      case 2:
        h.keyboard(tessel::UnicodePressed{r.u16()});
        break;
      case 3:
        h.keyboard(tessel::KeySynchronize{r.u8()});
        break;
      case 4:
        h.mouse(tessel::mouse::Move{r.u16(), r.u16()});
        break;
      case 5:
        h.mouse(tessel::mouse::RelMove{std::int32_t(r.u32()), std::int32_t(r.u32())});
        break;
      case 6:
        h.mouse(tessel::mouse::Scroll{std::int32_t(r.u32()), std::int32_t(r.u32())});
        break;
      case 7:
        h.mouse(tessel::mouse::VerticalScroll{std::int16_t(r.u16())});
        break;
      case 8: {
        static const tessel::MouseEvent buttons[] = {
            tessel::mouse::LeftPressed{},    tessel::mouse::LeftReleased{},
            tessel::mouse::RightPressed{},   tessel::mouse::RightReleased{},
            tessel::mouse::MiddlePressed{},  tessel::mouse::MiddleReleased{},
            tessel::mouse::Button4Pressed{}, tessel::mouse::Button5Released{}};
        h.mouse(buttons[r.u8() % 8]);
        break;
      }
      case 9:
        rig.clock.advance(std::chrono::milliseconds(r.u16()));
        break;
      case 10:
        rig.klid->store(r.u32());
        break;
      case 11:
        rig.reset->store(true);
        break;
    }
  }
  for (auto& e : rig.poster.take()) {
    if (auto* m = std::get_if<platform::MouseEvent>(&e)) {
      if (!std::isfinite(m->x) || !std::isfinite(m->y) || m->x < 0 || m->y < 0 || m->x > 1439 ||
          m->y > 899)
        std::abort();
    }
  }
  return 0;
}
