// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "server/src/serve.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/base/log.hpp"
#include "server/rdp/acceptor/token.hpp"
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

#if QUORIX_HAVE_ENGINE

// The desktop of this platform until screen capture plugs its own display source: a still,
// mid-grey picture of the session size.
class StandInDisplay final : public tessel::RdpServerDisplay {
 public:
  explicit StandInDisplay(std::shared_ptr<std::atomic<std::uint32_t>> size)
      : size_(std::move(size)) {}
  asio::awaitable<tessel::DesktopSize> size() override { co_return current(); }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize requested) override {
    // The picture follows the client's size, so size() and the frames agree with it.
    size_->store((std::uint32_t(requested.width) << 16) | requested.height);
    co_return requested;
  }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates()
      override {
    co_return std::unique_ptr<tessel::RdpServerDisplayUpdates>(
        std::make_unique<Updates>(current()));
  }

 private:
  class Updates final : public tessel::RdpServerDisplayUpdates {
   public:
    explicit Updates(tessel::DesktopSize s) : size_(s) {}
    asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
      if (!sent_) {
        sent_ = true;
        size_t stride = size_t(size_.width) * 4;
        base::Bytes pixels(stride * size_.height, 0x80);
        co_return std::optional<tessel::DisplayUpdate>(tessel::BitmapUpdate::from_bytes(
            0, 0, size_.width, size_.height, tessel::PixelFormat::BgrX32, stride,
            std::move(pixels)));
      }
      // Nothing changes on a still picture: wait until the stream is dropped.
      asio::steady_timer t(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
      auto r = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)r;
      co_return std::optional<tessel::DisplayUpdate>();
    }

   private:
    tessel::DesktopSize size_;
    bool sent_ = false;
  };
  tessel::DesktopSize current() const {
    std::uint32_t v = size_->load();
    return tessel::DesktopSize{static_cast<std::uint16_t>(v >> 16),
                               static_cast<std::uint16_t>(v & 0xFFFF)};
  }
  std::shared_ptr<std::atomic<std::uint32_t>> size_;
};

// Input until injection plugs its own handler: events are dropped (never logged: they may be
// keystrokes).
class DiscardingInputHandler final : public tessel::RdpServerInputHandler {
 public:
  void keyboard(const tessel::KeyboardEvent&) override {}
  void mouse(const tessel::MouseEvent&) override {}
};

#endif

}  // namespace

void prepare_lossy_audio(const Args& a) {
  if (!a.enable_lossy_audio) return;
  knobs::enable_lossy_audio_knobs();
  if (lossy_audio_incomplete(a))
    KX_WARN(kTarget, kLossyAudioWarning, kv("enable_aac", a.enable_aac),
            kv("enable_h264", a.enable_h264));
}

bool engine_available() { return QUORIX_HAVE_ENGINE != 0; }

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
  features.codecs = server_bitmap_codecs();
  features.handler = std::move(ctx.connection_handler);
  auto server = plug_features(
      tessel::RdpServerBuilder::create()
          .with_addr(endpoint)
          .with_hybrid(ctx.tls->config, ctx.tls->public_key)
          .with_input_handler(std::make_unique<DiscardingInputHandler>())
          .with_display_handler(std::make_unique<StandInDisplay>(ctx.geometry.desktop_size)),
      std::move(features));
  // Step 8: the settings without a builder stage.
  server->set_input_reset_handle(std::make_shared<std::atomic<bool>>(false));
  server->keyboard_layout = std::make_shared<std::atomic<std::uint32_t>>(0);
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
  // Step 12: this build has no UDP listener; the server stays on TCP.
  if (a.enable_udp_multitransport || a.enable_lossy_audio) {
    KX_WARN(kTarget, "could not bind UDP multitransport listener; continuing TCP-only",
            kv("error", "the UDP transport is not part of this build"),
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
