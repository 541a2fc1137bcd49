// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/serve.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base/env.hpp"
#include "common/base/knobs.hpp"
#include "common/base/log.hpp"
#include "server/platform/camera_sink.hpp"
#include "server/platform/sim_usb_hci.hpp"
#include "server/rdp/acceptor/token.hpp"
#include "server/src/audin/audin_factory.hpp"
#include "server/src/audio/sound.hpp"
#include "server/src/camera/camera_factory.hpp"
#include "server/src/clipboard/clipboard.hpp"
#include "server/src/clipboard/process_state.hpp"
#include "server/src/entry.hpp"
#include "server/src/h264/encoder.hpp"
#include "server/src/h264/gfx_factory.hpp"
#include "server/src/input/input_handler.hpp"
#include "server/src/knobs.hpp"
#include "server/src/rdpdr/factory.hpp"
#include "server/src/startup_checks.hpp"
#include "server/src/usb_redirect/usb_redirect.hpp"

#if __has_include("server/rdp/server/builder.hpp")
#include "server/rdp/server/builder.hpp"
#include "server/rdp/server/multitransport/listener.hpp"
#include "server/src/udp_transport.hpp"
#define QUORIX_HAVE_ENGINE 1
#else
#define QUORIX_HAVE_ENGINE 0
#endif

namespace quorix {
namespace {

constexpr std::string_view kTarget = "quorix";


}  // namespace

void prepare_lossy_audio(const Args& a) {
  if (!a.enable_lossy_audio) return;
  knobs::enable_lossy_audio_knobs();
  if (lossy_audio_incomplete(a))
    KX_WARN(kTarget, kLossyAudioWarning, kv("enable_aac", a.enable_aac),
            kv("enable_h264", a.enable_h264));
}

bool engine_available() { return QUORIX_HAVE_ENGINE != 0; }

std::unique_ptr<tessel::RdpServerDisplay> make_display_source(
    const ServeContext& ctx, std::shared_ptr<h264::EgfxPipeline> egfx, DisplayShared shared) {
  const Args& a = *ctx.args;
  capture::MacDisplayConfig c;
  c.egfx = std::move(egfx);
  c.display_suppressed = std::move(shared.display_suppressed);
  c.video_resync = std::move(shared.video_resync);
  c.keyframe_on_change = a.enable_h264 && a.keyframe_on_change;
  c.keyframe_change_pct = a.keyframe_change_pct;
  c.keyframe_click_pct = a.keyframe_click_pct;
  c.keyframe_click_window = std::chrono::milliseconds(a.keyframe_click_window_ms);
  c.last_click = std::move(shared.last_click);
  c.flush_frames = a.flush_frames;
  c.capture_display = ctx.geometry.virtual_display_id;
  c.points_width = ctx.geometry.points_width;
  c.points_height = ctx.geometry.points_height;
  c.size = ctx.geometry.desktop_size;
  c.letterbox = ctx.geometry.letterbox;
  c.fps = ctx.geometry.fps;
  if (a.max_client_size)
    c.max_client_size.emplace(a.max_client_size->width, a.max_client_size->height);
  c.client_resolution = ctx.geometry.auto_adopt;
  c.stretch = a.stretch;
  c.cursor_scale = a.cursor_scale;
  if (ctx.virtual_display && ctx.virtual_display->display) c.virtual_display = ctx.virtual_display;
  c.session_tracker = ctx.session_tracker;
  c.after_remode = ctx.after_remode;
  c.keep_vd_origin = ctx.keep_vd_origin;
  capture::MacDisplayDeps d;
  d.capture = &platform::screen_capture();
  d.cursor = &platform::cursor_source();
  d.displays = &platform::displays();
  d.virtual_displays = &platform::virtual_displays();
  d.poster = &platform::event_poster();
  d.macos_13_or_later = [] { return is_macos_13_or_later(); };
  return std::make_unique<capture::MacDisplay>(std::move(c), std::move(d));
}

asio::awaitable<base::Status> build_and_serve(ServeContext ctx) {
  const Args& a = *ctx.args;
#if QUORIX_HAVE_ENGINE
  // Steps 2-7 of the assembly: features that do not exist on this platform are plugged in
  // their absent form; the stand-in display and input handler take the desktop's place.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(a.bind.ip_string()), a.bind.port);
  struct Features {
    std::unique_ptr<tessel::CliprdrServerFactory> cliprdr;
    std::unique_ptr<tessel::SoundServerFactory> sound;
    std::unique_ptr<tessel::RdpdrServerFactory> rdpdr;
    std::unique_ptr<tessel::UrbdrcServerFactory> usb;
    std::unique_ptr<tessel::RdCameraServerFactory> camera;
    std::unique_ptr<tessel::AudinServerFactory> audin;
    rdp::core::BitmapCodecsCapability codecs;
    std::unique_ptr<tessel::GfxServerFactory> gfx;
    std::unique_ptr<tessel::ConnectionHandler> handler;
  };
  Features features;
  // With --enable-h264: one pipeline for the process; its factory serves every connection's
  // graphics channel and its capture sessions hand frames to it.
  std::shared_ptr<h264::EgfxPipeline> egfx;
  if (ctx.pipeline) {
    egfx = std::make_shared<h264::EgfxPipeline>(*ctx.pipeline, h264::platform_encoder_factory());
    egfx->hevc = ctx.pipeline->h264.want_hevc;
    features.gfx = std::make_unique<h264::MacGfxFactory>(egfx);
  }
  {
    auto clip = std::make_unique<clipboard::ClipboardFactory>(platform::pasteboard(), !a.no_rich_clipboard,
                                                              !a.no_lazy_paste);
    // The shutdown task and the headless watchers' exits clean up the pastes through it.
    clipboard::publish_process_state(clip->shared());
    features.cliprdr = std::move(clip);
  }
  // Device redirection only when one of its switches is on.
  if (a.enable_drive_redirection || a.enable_smartcard_redirection) {
    rdpdr::HostRdpdrOptions o;
    o.enable_drive = a.enable_drive_redirection;
    o.enable_smartcard = a.enable_smartcard_redirection;
    o.mount = rdpdr::surface::system_mount_config();
    // Through the environment overlay, so the settings file's export of the knob counts too.
    const auto scard_port = base::env::get("QUORIX_SCARD_PORT");
    o.scard_port = rdpdr::smartcard::bridge_port_from(scard_port ? scard_port->c_str() : nullptr);
    features.rdpdr = std::make_unique<rdpdr::HostRdpdrFactory>(std::move(o));
  }
  // The session engine writes the client's Suppress Output state here; the capture loop mutes
  // on it, the capture session pauses on it, and the display source clears it for each new
  // connection.
  auto output_suppressed = std::make_shared<std::atomic<bool>>(false);
  audio::SoundSettings sound;
  sound.target_display_id = ctx.geometry.virtual_display_id;
  sound.display_suppressed = output_suppressed;
  sound.aac_bitrate = a.aac_bitrate;
  sound.mute_on_minimize = !a.no_mute_on_minimize;
  sound.enable_aac = a.enable_aac;
  // The A/V resync hotkey raises these in the process's input state: the capture session takes
  // the video flag, every sound capture loop the audio one.
  auto input_ctx = input::process_context();
  sound.resync_requested =
      std::shared_ptr<std::atomic<bool>>(input_ctx, &input_ctx->state.audio_resync_requested);
  auto video_resync =
      std::shared_ptr<std::atomic<bool>>(input_ctx, &input_ctx->state.video_resync_requested);
  features.sound = std::make_unique<audio::MacSoundFactory>(std::move(sound));
  if (a.enable_microphone_redirection) features.audin = std::make_unique<audin::MacAudinFactory>();
  // The virtual camera the redirected webcam feeds, present while the server runs.
  std::unique_ptr<platform::StandInVirtualCamera> virtual_camera;
  if (a.enable_camera_redirection) {
    virtual_camera = platform::start_virtual_camera(camera::kVirtualCameraUid);
    features.camera = std::make_unique<camera::MacCameraFactory>();
  }
  features.codecs = server_bitmap_codecs();
  if (a.enable_usb_redirection) {
    // Each redirected device is presented on its own controller; on this platform its kernel
    // side is the simulated host stack.
    ::platform::usbhci::set_sim_host_script(::platform::usbhci::default_sim_host_script());
    features.usb = std::make_unique<usb_redirect::MacUsbFactory>();
  }
  features.handler = std::move(ctx.connection_handler);
  // The input handler posts into the selected platform; the engine raises the reset flag and
  // writes the client's keyboard layout for it.
  auto input_reset = std::make_shared<std::atomic<bool>>(false);
  auto client_layout = std::make_shared<std::atomic<std::uint32_t>>(0);
  input::InputHandlerConfig input_config;
  input_config.layout = std::move(ctx.keyboard.resolved);
  input_config.auto_layout = ctx.keyboard.follow_client;
  input_config.target_display = ctx.geometry.virtual_display_id;
  input_config.input_reset = input_reset;
  input_config.client_layout = client_layout;
  input_config.client_size = ctx.geometry.desktop_size;
  input_config.letterbox = ctx.geometry.letterbox;
  // The click signal of on-change key frames: the mouse path stamps it, the capture session
  // lowers its threshold shortly after.
  std::shared_ptr<input::ClickStamp> click_stamp;
  if (a.enable_h264 && a.keyframe_on_change) {
    click_stamp = std::make_shared<input::ClickStamp>();
    click_stamp->epoch = base::system_clock().now();
  }
  input_config.click_stamp = click_stamp;
  auto server = plug_features(
      tessel::RdpServerBuilder::create()
          .with_addr(endpoint)
          .with_hybrid(ctx.tls->config, ctx.tls->public_key)
          .with_input_handler(input::build_process_input_handler(std::move(input_config)))
          .with_display_handler(make_display_source(
              ctx, egfx, DisplayShared{output_suppressed, video_resync, click_stamp})),
      std::move(features));
  // Step 8: the settings without a builder stage.
  server->set_output_suppressed(output_suppressed);
  server->set_input_reset_handle(input_reset);
  server->keyboard_layout = client_layout;
  server->link_rtt = ctx.cells.link_rtt;
  server->limit_client_size = ctx.geometry.auto_adopt;
  // Step 9 (decided earlier): the operator's maximum applies only with auto-adopt.
  if (a.max_client_size) {
    if (ctx.geometry.auto_adopt) {
      server->max_client_size =
          tessel::DesktopSize{a.max_client_size->width, a.max_client_size->height};
      KX_INFO(kTarget, kMaxClientSizeInfo, kv("max_w", a.max_client_size->width),
              kv("max_h", a.max_client_size->height));
    } else {
      KX_WARN(kTarget, kMaxClientSizeWarning);
    }
  }
  // Step 10.
  if (auto cookie = provision_auto_reconnect_cookie())
    server->auto_reconnect_cookie = tessel::AutoReconnectCookie{cookie->logon_id, cookie->random};
  // Step 11.
  prepare_lossy_audio(a);
  // Step 12: the UDP multitransport listener on the TCP listener's address and port, with DTLS
  // for the lossy flow from the same certificate and key as TLS.
  std::optional<UdpTransport> udp;
  if (a.enable_udp_multitransport || a.enable_lossy_audio) {
    // On the worker pool: the RDPEUDP, TLS and DTLS work of every UDP peer stays off the engine
    // thread that runs the sessions; the two meet only through the registry, the bound flags
    // and the channels.
    auto udp_ex = ctx.workers ? ctx.workers : asio::any_io_executor(co_await asio::this_coro::executor);
    auto started = start_udp_transport(a, *ctx.tls, ctx.cells, udp_ex);
    if (!started) {
      KX_WARN(kTarget, "could not bind UDP multitransport listener; continuing TCP-only",
              kv("error", started.error().to_string()), kv("addr", a.bind.to_string()));
    } else {
      udp.emplace(std::move(started).value());
      const bool migrate = a.udp_migrate_egfx || tessel::multitransport::migrate_egfx_enabled();
      KX_INFO(kTarget,
              "UDP multitransport listener bound — EGFX migrates to the reliable UDP tunnel when --udp-migrate-egfx is "
              "set (otherwise EGFX stays on TCP); input/audio/clipboard always ride TCP",
              kv("addr", a.bind.to_string()), kv("migrate_egfx", migrate));
      server->udp_offer = udp_offer_fecl;
      // The option; the session engine reads the knob itself when it decides on the migration.
      server->udp_migrate_egfx = a.udp_migrate_egfx;
      server->cookie_registry = udp->registry;
      server->set_multitransport_tunnel_sender(std::move(udp->tunnel_tx));
      server->egfx_over_lossy = ctx.cells.lossy_egfx;
      server->egfx_over_udp = ctx.cells.egfx_on_udp;
      server->egfx_tunnel_wedged = ctx.cells.udp_wedge;
      // The dynamic audio channels for sound over the lossy flow: AAC first, then PCM, both
      // 2 channels 44.1 kHz 16 bits; their format handshake runs over TCP.
      if ((a.enable_lossy_audio || knobs::read_multitransport_knobs().lossy_audio) &&
          a.enable_aac) {
        server->udp_audio_formats =
            std::vector<tessel::AudioFormat>{{0xA106, 2, 44100, a.aac_bitrate / 8, 4, 16, {}},
                                             {0x0001, 2, 44100, 176400, 4, 16, {}}};
        KX_INFO(kTarget,
                "P2.4b lossy-UDP audio (--enable-lossy-audio): offering AUDIO_PLAYBACK_LOSSY_DVC "
                "with 1+1 redundancy — "
                "AAC negotiation over TCP",
                kv("formats", 2));
      }
    }
  }
  // Step 13: the token file is armed in every mode.
  tessel::acceptor::token::set_token_file(token_file_path(ctx.cert_dir).string());
  // Step 14.
  server->set_credentials(tessel::acceptor::Credentials{
      ctx.credentials->username, security::Secret(ctx.credentials->password->view()),
      std::nullopt});
  // Step 15.
  std::string line =
      fmt::format("quorix listening — connect with: mstsc / xfreerdp at port {} as {}", a.bind.port,
                  ctx.credentials->username);
  KX_INFO(kTarget, line, kv("addr", a.bind.to_string()), kv("user", ctx.credentials->username));
  // Step 16.
  auto result = co_await server->run();
  if (udp) udp->close();
  co_return result;
#else
  (void)a;
  (void)ctx;
  co_return base::Error("the session engine is not part of this build");
#endif
}

}  // namespace quorix
