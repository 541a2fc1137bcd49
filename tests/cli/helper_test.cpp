// The virtual-display helper mode and display creation on the sim registry, the autostart
// subcommand, and the OS version probe.
#include "server/src/virtual_display/helper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "server/src/autostart/autostart.hpp"
#include "server/src/entry.hpp"
#include "server/src/virtual_display/virtual_display.hpp"

namespace quorix {
namespace {

using platform::SimVirtualDisplays;
using Words = std::vector<std::string>;
namespace vd = virtual_display;

std::string with_usage(const std::string& first) {
  return first + "\n\n" + std::string(vd::kHelperUsage);
}

TEST(HelperArgs, Accepted) {
  auto r = vd::parse_helper_args(Words{"--width", "+1920", "--height", "1080"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 1920u);
  EXPECT_EQ(r->height, 1080u);
  EXPECT_EQ(r->name, "Velmora");
  EXPECT_FALSE(r->corner);

  r = vd::parse_helper_args(
      Words{"--corner", "--width", "800", "--corner", "--height", "600", "--width", "900"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->corner);
  EXPECT_EQ(r->width, 900u);

  r = vd::parse_helper_args(Words{"--name", "--corner", "--width", "800", "--height", "600"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "--corner");
  EXPECT_FALSE(r->corner);

  r = vd::parse_helper_args(Words{"--name", "", "--width", "800", "--height", "600"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
}

TEST(HelperArgs, Refused) {
  struct Case {
    Words args;
    Words chain;
  };
  const std::vector<Case> cases = {
      {{}, {with_usage("--width and --height are required")}},
      {{"--width", "1920"}, {with_usage("--width and --height are required")}},
      {{"--corner"}, {with_usage("--width and --height are required")}},
      {{"--width", "1920", "--height"}, {with_usage("`--height` needs a value")}},
      {{"--help"}, {with_usage("`--help` needs a value")}},
      {{"--bogus", "1"}, {with_usage("unexpected argument `--bogus`")}},
      {{"--width=1920", "--height", "1080"}, {with_usage("unexpected argument `--width=1920`")}},
      {{"--width", "100", "--height", "1080"}, {"100 is outside 200..=8192"}},
      {{"--width", "abc", "--height", "1080"},
       {"`abc` is not a pixel count", "invalid digit found in string"}},
      {{"--width", "", "--height", "1080"},
       {"`` is not a pixel count", "cannot parse integer from empty string"}},
      {{"--height", "99999999999"},
       {"`99999999999` is not a pixel count", "number too large to fit in target type"}},
  };
  for (const auto& c : cases) {
    auto r = vd::parse_helper_args(c.args);
    ASSERT_FALSE(r) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.error().chain(), c.chain);
  }
}

TEST(HelperUsage, ExactText) {
  EXPECT_EQ(
      vd::kHelperUsage,
      "usage: quorix virtual-display --width <px> --height <px> [--name <text>] [--corner]\n\n"
      "  --corner  park it diagonally off the main display's bottom-right corner, so\n"
      "            the pointer and dragged windows practically never cross into it\n\n"
      "Attaches a virtual display, prints {\"id\",\"x\",\"y\",\"width\",\"height\"} as one JSON "
      "line,\n"
      "and keeps it attached until stdin is closed.");
}

TEST(GeometryLine, ShortestNumbers) {
  EXPECT_EQ(vd::format_geometry_line(7, {3024, 0, 1920, 1080}),
            "{\"id\":7,\"x\":3024,\"y\":0,\"width\":1920,\"height\":1080}\n");
  EXPECT_EQ(vd::format_geometry_line(4294967295u, {-1512.5, 0.1, 1e3, 982.25}),
            "{\"id\":4294967295,\"x\":-1512.5,\"y\":0.1,\"width\":1000,\"height\":982.25}\n");
}

// Runs the helper with a pipe as standard input and a temporary file as standard output.
struct HelperRun {
  base::Status status;
  std::string out;
  std::vector<std::chrono::milliseconds> sleeps;
};

HelperRun run_helper(const vd::VirtualDisplayRequest& req, SimVirtualDisplays& sim,
                     std::string input = "data") {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)!::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  std::FILE* out = std::tmpfile();
  HelperRun run;
  vd::HelperIo io{out, fds[0], [&](std::chrono::milliseconds d) { run.sleeps.push_back(d); }};
  run.status = vd::run_helper(req, sim, io);
  writer.join();
  ::close(fds[0]);
  std::rewind(out);
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf, out);
  run.out.assign(buf, n);
  std::fclose(out);
  return run;
}

TEST(Helper, PrintsGeometryHoldsUntilEofAndReleases) {
  SimVirtualDisplays sim({{0, 0, 3024, 1964}});
  vd::VirtualDisplayRequest req{1920, 1080, "Velmora", false};
  auto run = run_helper(req, sim, std::string(10000, 'x'));
  ASSERT_TRUE(run.status) << run.status.error().to_string();
  EXPECT_EQ(run.out, "{\"id\":2,\"x\":3024,\"y\":0,\"width\":1920,\"height\":1080}\n");
  EXPECT_EQ(sim.virtual_count(), 0u);
  EXPECT_TRUE(run.sleeps.empty());
  auto desc = sim.last_descriptor();
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->name, "Velmora");
  EXPECT_EQ(desc->vendor_id, 0x71756F72u);
  EXPECT_EQ(desc->product_id, 0x71756F72u);
  EXPECT_EQ(desc->max_pixels_wide, 8192u);
  EXPECT_EQ(desc->serial_num, static_cast<std::uint32_t>(::getpid()));
  auto settings = sim.last_settings();
  ASSERT_TRUE(settings && settings->modes.size() == 1);
  EXPECT_FALSE(settings->hidpi);
  EXPECT_EQ(settings->modes[0].refresh_rate, 60.0);
}

TEST(Helper, CornerParksAtTheMainDisplaysBottomRight) {
  SimVirtualDisplays sim({{0, 0, 1512, 982}});
  auto run = run_helper({1920, 1080, "Velmora", true}, sim);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.out, "{\"id\":2,\"x\":1512,\"y\":982,\"width\":1920,\"height\":1080}\n");
  EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));

  // Fractional main bounds are truncated toward zero.
  SimVirtualDisplays frac({{-100.75, 0, 1000.5, 700.9}});
  run = run_helper({800, 600, "x", true}, frac);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.out, "{\"id\":2,\"x\":899,\"y\":700,\"width\":800,\"height\":600}\n");
}

TEST(Helper, CornerFailuresReleaseTheDisplay) {
  struct Case {
    SimVirtualDisplays::Call call;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {SimVirtualDisplays::Call::Begin, "CGBeginDisplayConfiguration failed: CGError 1000"},
      {SimVirtualDisplays::Call::ConfigureOrigin,
       "CGConfigureDisplayOrigin(vd, 1512, 982): CGError 1000"},
      {SimVirtualDisplays::Call::Complete, "CGCompleteDisplayConfiguration: CGError 1000"},
  };
  for (const auto& c : cases) {
    SimVirtualDisplays sim;
    sim.fail_call(c.call, 1000);
    auto run = run_helper({1920, 1080, "Velmora", true}, sim);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().chain(),
              (Words{"parking the virtual display at the corner", c.cause}));
    EXPECT_EQ(
        base::format_report(run.status.error()),
        "Error: parking the virtual display at the corner\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sim.virtual_count(), 0u);
  }
}

TEST(VirtualDisplay, CreationFailures) {
  const std::string ctx = "creating virtual display";
  struct Case {
    std::function<void(SimVirtualDisplays&)> fault;
    Words chain;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.remove_class("CGVirtualDisplayDescriptor"); },
       {ctx,
        "private Obj-C class `CGVirtualDisplayDescriptor` not registered in the runtime — "
        "virtual-display "
        "support is unavailable on this macOS"}},
      {[](auto& s) { s.remove_class("CGVirtualDisplay"); },
       {ctx,
        "private Obj-C class `CGVirtualDisplay` not registered in the runtime — virtual-display "
        "support is "
        "unavailable on this macOS"}},
      {[](auto& s) { s.remove_class("NSArray"); },
       {ctx,
        "private Obj-C class `NSArray` not registered in the runtime — virtual-display support is "
        "unavailable "
        "on this macOS"}},
      {[](auto& s) { s.fail_create(platform::CreateFailure::DescriptorInitNil); },
       {ctx, "CGVirtualDisplayDescriptor init returned nil"}},
      {[](auto& s) { s.fail_create(platform::CreateFailure::DisplayInitNil); },
       {ctx,
        "[CGVirtualDisplay initWithDescriptor:] returned nil — the descriptor was rejected (try "
        "different "
        "dimensions)"}},
      {[](auto& s) { s.fail_apply(platform::ApplyFailure::Rejected); },
       {ctx,
        "[CGVirtualDisplay applySettings:] returned false — mode 1920x1080@60 is likely "
        "unsupported"}},
      {[](auto& s) { s.fail_apply(platform::ApplyFailure::ModeInitNil); },
       {ctx, "[CGVirtualDisplayMode init...] returned nil"}},
      {[](auto& s) { s.assign_no_id(true); },
       {ctx,
        "[CGVirtualDisplay displayID] returned 0 — display registered but the system hasn't "
        "assigned a "
        "directDisplayID"}},
      {[](auto& s) { s.report_zero_bounds(true); },
       {"virtual display registered (id=2) but CGDisplayBounds returned a zero-size rect — the "
        "system hasn't "
        "finished activating it yet"}},
  };
  for (const auto& c : cases) {
    SimVirtualDisplays sim;
    c.fault(sim);
    auto r = vd::create_virtual_display(sim, 1920, 1080, "quorix");
    ASSERT_FALSE(r) << c.chain.back();
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(sim.virtual_count(), 0u) << c.chain.back();
  }
}

TEST(VirtualDisplay, LifetimeAndOnlineList) {
  SimVirtualDisplays sim({{0, 0, 1512, 982}, {1512, 0, 1920, 1080}});
  {
    auto a = vd::create_virtual_display(sim, 1280, 720, "quorix");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bounds(), (platform::DisplayRect{3432, 0, 1280, 720}));
    auto ids = vd::online_display_list(sim);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<platform::DisplayId>{1, 2, a->id()}));
    vd::VirtualDisplay moved = std::move(*a);
    EXPECT_EQ(sim.virtual_count(), 1u);
    ASSERT_TRUE(vd::apply_mode(sim, moved.object(), 1920, 1200));
    EXPECT_EQ(sim.bounds(moved.id()).height, 1200);
  }
  EXPECT_EQ(sim.virtual_count(), 0u);
  SimVirtualDisplays none(std::vector<platform::DisplayRect>{});
  auto ids = vd::online_display_list(none);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST(Autostart, Commands) {
  using K = autostart::AutostartCommand::Kind;
  auto r =
      autostart::parse(Words{"install", "--no-start", "--no-start", "--", "--token-only", "--"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::Install);
  EXPECT_FALSE(r->start_now);
  EXPECT_EQ(r->server_args, (Words{"--token-only", "--"}));
  r = autostart::parse(Words{"install"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->start_now);
  r = autostart::parse(Words{"run", "--", "-v"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::Run);
  EXPECT_EQ(r->server_args, (Words{"-v"}));
  for (auto [word, kind] : std::vector<std::pair<std::string, K>>{{"uninstall", K::Uninstall},
                                                                  {"start", K::Start},
                                                                  {"stop", K::Stop},
                                                                  {"status", K::Status}}) {
    r = autostart::parse(Words{word});
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(r->kind, kind);
    EXPECT_EQ(autostart::run(*r).error().message(),
              "`quorix autostart` is Windows-only; on macOS use the LaunchAgent (see docs/cli.md, "
              "`--config`)");
  }
}

TEST(Autostart, Errors) {
  const std::string usage(autostart::kUsage);
  auto wu = [&](const std::string& s) { return s + "\n\n" + usage; };
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, usage},
      {{"help"}, usage},
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"frob"}, wu("unknown autostart command `frob`")},
      {{"frob", "x"}, wu("unexpected argument `x` for `autostart frob`")},
      {{"frob", "--", "x"}, wu("`autostart frob` takes no server arguments")},
      {{"stop", "--", "-v"}, wu("`autostart stop` takes no server arguments")},
      {{"stop", "x", "--", "-v"}, wu("`autostart stop` takes no server arguments")},
      {{"status", "--now"}, wu("unexpected argument `--now` for `autostart status`")},
      {{"install", "--no-start", "--now"},
       wu("unexpected argument `--now` for `autostart install`")},
      {{"run", "x", "--", "-v"}, wu("unexpected argument `x` for `autostart run`")},
      {{"help", "x"}, wu("unexpected argument `x` for `autostart help`")},
  };
  for (const auto& [args, message] : cases) {
    auto st = autostart::autostart_main(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message) << (args.empty() ? "" : args[0]);
  }
  EXPECT_TRUE(
      usage.starts_with("usage: quorix autostart <install|uninstall|start|stop|status|run>"));
  EXPECT_TRUE(usage.ends_with("or --config <file>."));
}

TEST(OsVersion, ParseRules) {
  auto probe = [](std::optional<std::string> v) { return is_macos_13_or_later([v] { return v; }); };
  EXPECT_TRUE(probe("13.0"));
  EXPECT_TRUE(probe("26.1"));
  EXPECT_TRUE(probe("15.3.1"));
  EXPECT_TRUE(probe(std::string("14.2\0\0\0", 7)));
  EXPECT_TRUE(probe("+13"));
  EXPECT_FALSE(probe("12.7.4"));
  EXPECT_FALSE(probe("12.6"));
  EXPECT_FALSE(probe("12"));
  EXPECT_FALSE(probe(std::string("11.0\0", 5)));
  EXPECT_TRUE(probe(std::nullopt));
  EXPECT_TRUE(probe(""));
  EXPECT_TRUE(probe("\xff\xfe"));
  EXPECT_TRUE(probe("abc.1"));
  EXPECT_TRUE(probe(".5"));
  EXPECT_TRUE(is_macos_13_or_later());
}

TEST(Entry, ModeChoiceIsExactAndCaseSensitive) {
  // The helper words with other spelling go to the option parser (a usage error, status 2).
  EXPECT_EQ(main(Words{"kx-rdpd", "Autostart"}), 2);
  EXPECT_EQ(main(Words{"kx-rdpd", "VIRTUAL-DISPLAY"}), 2);
  EXPECT_EQ(main(Words{"kx-rdpd", "autostart", "status"}), 1);
  EXPECT_EQ(main(Words{"kx-rdpd", "virtual-display", "--width", "1920"}), 1);
  EXPECT_EQ(main(Words{"kx-rdpd", "virtual-display", std::string("\xff")}), 1);
}

}  // namespace
}  // namespace quorix

namespace quorix {
namespace {

TEST(VirtualDisplay, MakePrimaryAndRestore) {
  platform::SimVirtualDisplays sim({{0, 0, 1512, 982}});
  auto display = virtual_display::create_virtual_display(sim, 1920, 1080, "quorix");
  ASSERT_TRUE(display);
  {
    auto guard = virtual_display::make_primary(sim, display->id());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->has_value());
    EXPECT_EQ(sim.main_display(), display->id());
    EXPECT_EQ(sim.bounds(display->id()).x, 0);
    EXPECT_EQ(sim.bounds(1), (platform::DisplayRect{1920, 0, 1512, 982}));
    // Already main: nothing to change.
    auto again = virtual_display::make_primary(sim, display->id());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_EQ(sim.main_display(), 1u);
  EXPECT_EQ(sim.bounds(1), (platform::DisplayRect{0, 0, 1512, 982}));
  EXPECT_EQ(sim.bounds(display->id()), (platform::DisplayRect{1512, 0, 1920, 1080}));

  sim.fail_call(platform::SimVirtualDisplays::Call::ConfigureOrigin, 1004);
  auto failed = virtual_display::make_primary(sim, display->id());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "CGConfigureDisplayOrigin(vd, 0, 0): CGError 1004");
}

}  // namespace
}  // namespace quorix
