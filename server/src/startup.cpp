#include "server/src/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "common/base/log.hpp"
#include "common/runtime/engine.hpp"
#include "server/platform/video_encoder.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/desktop/start.hpp"
#include "server/src/entry.hpp"
#include "server/src/health.hpp"
#include "server/src/helpers.hpp"
#include "server/src/knobs.hpp"
#include "server/src/logging.hpp"
#include "server/src/pam_check.hpp"
#include "server/src/parent_watch.hpp"
#include "server/src/startup_checks.hpp"
#include "server/src/stats.hpp"
#include "server/src/sweep.hpp"
#include "server/src/virtual_display/headless.hpp"
#include "server/src/virtual_display/virtual_display.hpp"
#include "server/usb-hc/quorix_usb.h"

namespace quorix {
namespace {

constexpr std::string_view kTarget = "quorix";

// Open while the start-up body runs: the watchdog thread outlives it and must not queue probes
// on a runtime that the entry point is taking down.
std::atomic<bool> g_runtime_open{false};

// The USB controller self-test: the process ends with its result. An exit status carries only
// eight bits, so a failure code whose low byte is 0 must not read as success: it exits 1.
[[noreturn]] void usb_spike_exit() {
  std::int32_t r = quorix_usb_spike_run();
  std::fflush(nullptr);
  int status = r == 0 ? 0 : ((r & 0xFF) == 0 ? 1 : (r & 0xFF));
  ::_exit(status);
}

asio::awaitable<base::Status> startup_body(Args a, ServerRuntime& rt, StartupDeps d) {
  auto step = [&](std::string_view name) {
    if (d.on_step) d.on_step(name);
  };
  // Steps 3-4: the log filter, logging and the audit stream.
  step("logging");
  if (d.supervision) {
    logging::Options lo;
    lo.verbose = a.verbose;
    lo.log_dir = a.log_dir;
    if (a.audit_file) lo.audit_file = a.audit_file->string();
    logging::init(lo);
  }
  // Steps 5-7: supervision.
  step("sweep");
  if (d.supervision) {
    if (auto st = start_sweep_thread(); !st) co_return st;
  }
  step("watchdog");
  if (d.supervision) {
    health::start_watchdog(
        [&rt](std::function<void()> job) {
          if (g_runtime_open.load()) rt.workers.post(std::move(job));
        },
        d.stdout_is_terminal);
  }
  step("stats");
  if (d.supervision && a.stats_endpoint) stats::start_endpoint(rt.workers.executor(), a.enable_aac);
  // Steps 8-9: option checks.
  step("option_checks");
  if (auto e = headless_option_error(a)) co_return base::Error(std::string(*e));
  step("headless_warnings");
  log_headless_warnings(a, *d.runner);
  // Steps 10-12: guard slots, stdin watch, shutdown task.
  step("guard_slots");
  GuardSlots slots;
  step("stdin_watch");
  std::optional<runtime::OneshotReceiver<StdinClosed>> stdin_closed;
  if (d.supervision && a.exit_on_stdin_close) {
    auto rx = start_stdin_watch(0);
    if (!rx) co_return std::move(rx).take_error();
    stdin_closed.emplace(std::move(rx).value());
  }
  step("shutdown_task");
  if (d.supervision)
    spawn_shutdown_task(rt.workers.executor(), std::move(stdin_closed), slots, d.shutdown_hooks);
  // Step 13.
  step("sleep_prevention");
  if (!a.allow_sleep) spawn_caffeinate(*d.runner);
  // Steps 14-15.
  step("permissions");
  check_permissions(*d.permissions);
  // Step 16: the virtual display.
  step("virtual_display");
  platform::DisplayId physical_main = d.virtual_displays->main_display();
  std::optional<virtual_display::VirtualDisplay> vd;
  if (a.virtual_display) {
    if (auto st = check_virtual_display_size(a); !st) co_return st;
    auto made =
        virtual_display::create_virtual_display(*d.virtual_displays, *a.width, *a.height, "quorix");
    if (!made) co_return std::move(made).take_error().context("attaching virtual display");
    vd.emplace(std::move(made).value());
    const auto& b = vd->bounds();
    KX_INFO(kTarget,
            "virtual display attached — the RDP session uses this surface; your primary panel is "
            "untouched",
            kv("display_id", vd->id()), kv("origin", fmt::format("({}, {})", b.x, b.y)),
            kv("size", fmt::format("{}x{}", b.width, b.height)));
  }
  std::optional<platform::DisplayId> vd_id;
  if (vd) vd_id = vd->id();
  // Step 17: credentials.
  step("credentials");
  CredentialOptions co;
  co.username = a.username;
  co.password = a.password;
  co.keychain = a.keychain;
  co.skip_auth = a.skip_auth;
  co.token_only = a.token_only;
  co.auto_unlock = a.auto_unlock;
  co.bind = a.bind.to_string();
  auto creds_r = settle_credentials(co, *d.runner, d.prompt, d.check);
  if (!creds_r) co_return std::move(creds_r).take_error();
  Credentials creds = std::move(creds_r).value();
  // Step 18.
  step("session_tracker");
  capture::SessionTracker tracker;
  auto lock_activity = ConnectionActivity::create(a.lock_on_disconnect);
  // Step 19: headless engagement or promotion.
  step("headless");
  HeadlessStart headless;
  if (a.detach_primary || a.capture_primary || a.shield_primary) {
    headless = start_headless_watcher(a, creds, slots, tracker, *vd_id, physical_main,
                                      lock_activity, d.shutdown_hooks, d.stdout_is_terminal);
  } else if (a.make_primary) {
    auto promoted = virtual_display::make_primary(*d.virtual_displays, *vd_id);
    if (!promoted)
      co_return std::move(promoted).take_error().context("promoting virtual display to primary");
    if (promoted->has_value()) {
      KX_INFO(kTarget,
              "virtual display promoted to primary — menu bar and new windows move there. Original "
              "layout restored "
              "on exit (or at next logout).");
      slots.primary->put(std::move(**promoted));
    } else {
      KX_INFO(kTarget,
              "virtual display is already the system primary (macOS auto-placed it at origin) — no "
              "override needed");
    }
  }
  // Step 20: TLS material.
  step("tls");
  auto cert_dir = resolve_cert_dir(a.cert_dir);
  if (!cert_dir) co_return std::move(cert_dir).take_error();
  if (auto st = check_cert_key_pair(a); !st) co_return st;
  auto tls = load_tls_material(*cert_dir, a.cert, a.key);
  if (!tls) co_return std::move(tls).take_error();
  // Step 21: display geometry.
  step("display_geometry");
  auto geometry = decide_display_geometry(a, vd_id, *d.displays, *d.virtual_displays);
  if (!geometry) co_return std::move(geometry).take_error();
  // Step 22.
  if (!a.enable_h264) KX_INFO(kTarget, kVideoCodecLine);
  // Step 23: input switches.
  step("input_switches");
  apply_input_switches(a);
  // Step 24: helper processes.
  step("helpers");
  auto helpers =
      start_helpers(a, *d.runner, vd_id.value_or(d.displays->main_display()), current_executable());
  if (!helpers) co_return std::move(helpers).take_error();
  // Step 25: the shared cells and the graphics-pipeline settings.
  step("pipeline");
  PipelineCells cells;
  std::optional<DisplayPipelineConfig> pipeline;
  if (a.enable_h264)
    pipeline = build_pipeline_config(a, *geometry, cells,
                                     [] { return platform::hevc_encoding_available(); });
  // Step 26: the input handler's keyboard layout.
  step("input_handler");
  auto keyboard = decide_keyboard_layout(a.keyboard_layout);
  // Step 27: the connection guard and the forwarding handler.
  step("connection_handler");
  ServeContext ctx;
  ctx.args = &a;
  ctx.credentials = &creds;
  ctx.tls = &*tls;
  ctx.cert_dir = *cert_dir;
  ctx.geometry = *geometry;
  ctx.cells = cells;
  ctx.pipeline = std::move(pipeline);
  ctx.lock_activity = lock_activity;
  if (a.detach_primary || a.capture_primary || a.shield_primary) ctx.session_tracker = tracker;
  ctx.after_remode = headless.after_remode;
  ctx.keep_vd_origin = a.shield_primary && !a.detach_primary && !a.capture_primary &&
                       virtual_display::keep_physical_main();
  ctx.keyboard = std::move(keyboard);
  ctx.workers = rt.workers.executor();
  if (vd) {
    ctx.virtual_display = std::make_shared<capture::SharedVirtualDisplay>();
    ctx.virtual_display->display = std::move(vd);
  }
  ctx.connection_handler =
      make_connection_handler(auth_guard::guard_enabled(), lock_activity, a.stats_endpoint);
  // Steps 28-36.
  step("serve");
  auto result = co_await d.serve(std::move(ctx));
  co_return result;
}

}  // namespace

StartupDeps StartupDeps::process() {
  StartupDeps d;
  d.runner = &platform::system_command_runner();
  d.displays = &platform::displays();
  d.permissions = &platform::permissions();
  d.virtual_displays = &platform::virtual_displays();
  d.prompt = &read_password_from_tty;
  d.check = &pam_check_password;
  d.shutdown_hooks = process_shutdown_hooks();
  d.stdout_is_terminal = ::isatty(1) == 1;
  d.serve = build_and_serve;
  return d;
}

std::optional<std::string> extra_usage_error(const Args& a) {
  auto invalid = [](std::string_view value, std::string_view option, std::string_view why) {
    return fmt::format(
        "error: invalid value '{}' for '{}': {}\n\nFor more information, try '--help'.\n", value,
        option, why);
  };
  if (a.fps && *a.fps == 0) return invalid("0", "--fps <FPS>", "0 is not in 1..=4294967295");
  if (!std::isfinite(a.cursor_scale) || a.cursor_scale < 0)
    return invalid(fmt::format("{}", a.cursor_scale), "--cursor-scale <CURSOR_SCALE>",
                   "must be a finite number >= 0");
  if (!std::isfinite(a.keyframe_interval) || a.keyframe_interval < 0)
    return invalid(fmt::format("{}", a.keyframe_interval),
                   "--keyframe-interval <KEYFRAME_INTERVAL>", "must be a finite number >= 0");
  return std::nullopt;
}

base::Status run(const Args& args, ServerRuntime& runtime) {
  return run(args, runtime, StartupDeps::process());
}

base::Status run(const Args& args, ServerRuntime& runtime, StartupDeps deps) {
  // Step 2: the USB self-test exits before anything is set up.
  if (args.usb_spike) usb_spike_exit();
  if (auto usage = extra_usage_error(args)) {
    std::fwrite(usage->data(), 1, usage->size(), stderr);
    std::fflush(nullptr);
    ::_exit(2);
  }
  runtime::Engine engine;
  base::Status result;
  g_runtime_open.store(true);
  try {
    result = engine.block_on(startup_body(args, runtime, std::move(deps)));
  } catch (const std::exception& e) {
    result = base::Error(e.what()).context("start-up");
  }
  g_runtime_open.store(false);
  return result;
}

}  // namespace quorix
