// A clean input context on the recording platform: recorded events, a scriptable
// accessibility model, the xkb layouts, one display, recorded commands, a manual clock, and the
// run-loop jobs and overlay messages kept for the test to look at.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/base/log.hpp"
#include "server/src/input/context.hpp"
#include "server/src/input/input_handler.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace kx_test {

class RecordingRunner final : public quorix::platform::CommandRunner {
 public:
  struct FakeChild final : quorix::platform::Child {
    int pid() const override { return 4242; }
    bool running() override { return false; }
    void terminate() override {}
  };
  base::Result<quorix::platform::CommandOutput> run(
      const std::vector<std::string>& argv, const quorix::platform::CommandOptions&) override {
    std::lock_guard lock(mu);
    runs.push_back(argv);
    quorix::platform::CommandOutput out;
    out.exit_code = 0;
    return out;
  }
  base::Result<std::unique_ptr<quorix::platform::Child>> spawn(
      const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu);
    spawns.push_back(argv);
    return std::unique_ptr<quorix::platform::Child>(std::make_unique<FakeChild>());
  }
  std::vector<std::vector<std::string>> spawned() {
    std::lock_guard lock(mu);
    return spawns;
  }
  std::vector<std::vector<std::string>> ran() {
    std::lock_guard lock(mu);
    return runs;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> runs, spawns;
};

struct InputRig {
  quorix::platform::SimEventPoster poster;
  quorix::platform::SimAccessibility ax;
  quorix::platform::SimDisplays displays{
      quorix::platform::SimDisplays::Config{1440, 900, 1, 1, {}}};
  RecordingRunner runner;
  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  std::vector<quorix::switcher_hud::HudMessage> hud;
  std::shared_ptr<quorix::input::InputContext> ctx;

  InputRig() {
    quorix::input::InputPlatform p;
    p.poster = &poster;
    p.ax = &ax;
    p.sources = &quorix::platform::input_sources();
    p.displays = &displays;
    p.runner = &runner;
    p.clock = &clock;
    p.run_on_loop = [this](std::function<void()> j) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(j));
    };
    p.hud = [this](quorix::switcher_hud::HudMessage m) {
      std::lock_guard lock(mu);
      hud.push_back(std::move(m));
    };
    ctx = std::make_shared<quorix::input::InputContext>(std::move(p));
    clock.advance(std::chrono::seconds(1));
  }
  // Replaces the display the handler maps onto (the old one stays alive for the rig's life).
  void set_display(std::uint32_t w, std::uint32_t h) {
    more_displays.push_back(std::make_unique<quorix::platform::SimDisplays>(
        quorix::platform::SimDisplays::Config{w, h, 1, 1, {}}));
    ctx->platform.displays = more_displays.back().get();
  }
  void set_display_config(quorix::platform::SimDisplays::Config config) {
    more_displays.push_back(std::make_unique<quorix::platform::SimDisplays>(std::move(config)));
    ctx->platform.displays = more_displays.back().get();
  }
  std::vector<std::unique_ptr<quorix::platform::SimDisplays>> more_displays;
  void run_jobs() {
    std::vector<std::function<void()>> js;
    {
      std::lock_guard lock(mu);
      js.swap(jobs);
    }
    for (auto& j : js) j();
  }
  std::vector<quorix::switcher_hud::HudMessage> take_hud() {
    std::lock_guard lock(mu);
    return std::exchange(hud, {});
  }
};

// Installs a capturing sink for the test's life.
class ScopedSink {
 public:
  ScopedSink() { base::log::set_sink(&sink); }
  ~ScopedSink() { base::log::set_sink(nullptr); }
  CaptureSink sink;
};

}  // namespace kx_test
