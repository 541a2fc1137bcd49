// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/serve.hpp"

#include "server/platform/sim_usb_hci.hpp"
#include "server/src/usb_redirect/usb_redirect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base/log.hpp"
#include "server/rdp/acceptor/token.hpp"
#include "server/src/clipboard/clipboard.hpp"
#include "server/src/input/input_handler.hpp"
#include "server/src/entry.hpp"
#include "server/src/knobs.hpp"
#include "server/src/startup_checks.hpp"

#if __has_include("server/rdp/server/builder.hpp")
#include "server/rdp/server/builder.hpp"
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

std::unique_ptr<tessel::RdpServerDisplay> make_display_source(const ServeContext& ctx) {
  const Args& a = *ctx.args;
  capture::MacDisplayConfig c;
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
  capture::MacDisplayDeps d;
  d.capture = &platform::screen_capture();
  d.cursor = &platform::cursor_source();
  d.displays = &platform::displays();
  d.virtual_displays = &platform::virtual_displays();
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
  features.cliprdr = std::make_unique<clipboard::ClipboardFactory>(platform::pasteboard(), !a.no_rich_clipboard,
                                                                   !a.no_lazy_paste);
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
  auto server = plug_features(
      tessel::RdpServerBuilder::create()
          .with_addr(endpoint)
          .with_hybrid(ctx.tls->config, ctx.tls->public_key)
          .with_input_handler(input::build_process_input_handler(std::move(input_config)))
          .with_display_handler(make_display_source(ctx)),
      std::move(features));
  // Step 8: the settings without a builder stage.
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
  // Step 12: this build has no UDP transport, so nothing is bound and the server stays on TCP.
  if (a.enable_udp_multitransport || a.enable_lossy_audio) {
    KX_INFO(kTarget, "UDP multitransport is not available in this build; serving over TCP only",
            kv("addr", a.bind.to_string()));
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
  co_return result;
#else
  (void)a;
  (void)ctx;
  co_return base::Error("the session engine is not part of this build");
#endif
}

}  // namespace quorix
