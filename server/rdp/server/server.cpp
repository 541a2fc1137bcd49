#include "server/rdp/server/server.hpp"

#include "common/base/log.hpp"
#include "server/rdp/server/multitransport/audio_dvc.hpp"

namespace tessel {
namespace {
constexpr std::string_view kTarget = "tessel_server::server";
}  // namespace

std::string credentials_debug(const std::optional<Credentials>& creds) {
  if (!creds) return "None";
  std::string domain = creds->domain ? fmt::format("Some(\"{}\")", *creds->domain) : "None";
  return fmt::format("Credentials {{ username: \"{}\", domain: {}, .. }}", creds->user, domain);
}

std::string server_event_debug(const ServerEvent& ev) {
  struct V {
    std::string operator()(const event::Quit& q) const { return fmt::format("Quit(\"{}\")", q.reason); }
    std::string operator()(const event::EvictedByOtherConnection&) const { return "EvictedByOtherConnection"; }
    std::string operator()(const event::Clipboard& c) const {
      return fmt::format("Clipboard({} messages)", c.messages.size());
    }
    std::string operator()(const event::ClipboardFileCopy& c) const {
      return fmt::format("ClipboardFileCopy({} messages)", c.messages.size());
    }
    std::string operator()(const event::Rdpsnd& r) const {
      return fmt::format("Rdpsnd({})", static_cast<int>(r.kind));
    }
    std::string operator()(const event::Rdpdr& r) const { return fmt::format("Rdpdr({} messages)", r.messages.size()); }
    std::string operator()(const event::Urbdrc& u) const {
      return u.open_device ? std::string("Urbdrc(OpenDeviceChannel)")
                           : fmt::format("Urbdrc(SendMessages {{ channel_id: {} }})", u.channel_id);
    }
    std::string operator()(const event::Camera& c) const {
      return fmt::format("Camera(OpenDeviceChannel {{ channel_name: \"{}\", version: {} }})", c.channel_name,
                         c.version);
    }
    std::string operator()(const event::Echo& e) const { return fmt::format("Echo({} bytes)", e.payload.size()); }
    std::string operator()(const event::SetCredentials& s) const {
      return fmt::format("SetCredentials({})", credentials_debug(s.creds));
    }
    std::string operator()(const event::GetLocalAddr&) const { return "GetLocalAddr"; }
    std::string operator()(const event::Egfx& e) const { return fmt::format("Egfx({} messages)", e.messages.size()); }
    std::string operator()(const event::AutoDetectRttRequest&) const { return "AutoDetectRttRequest"; }
  };
  return std::visit(V{}, ev);
}

rdp::core::BitmapCodecsCapability default_server_codecs() {
  // RemoteFX and image RemoteFX, each with the server's (empty, reserved) property container.
  rdp::core::BitmapCodecsCapability caps;
  rdp::core::RemoteFxProperties server;
  server.server = base::Bytes{0, 0, 0, 0};
  caps.codecs.push_back(rdp::core::remotefx_codec(3, server, false));
  caps.codecs.push_back(rdp::core::remotefx_codec(4, server, true));
  return caps;
}

RdpServer::RdpServer(RdpServerOptions opts, std::unique_ptr<RdpServerInputHandler> handler,
                     std::unique_ptr<RdpServerDisplay> display, std::unique_ptr<CliprdrServerFactory> cliprdr,
                     std::unique_ptr<SoundServerFactory> sound, std::unique_ptr<RdpdrServerFactory> rdpdr,
                     std::unique_ptr<UrbdrcServerFactory> usb, std::unique_ptr<RdCameraServerFactory> camera,
                     std::unique_ptr<AudinServerFactory> audin, std::unique_ptr<GfxServerFactory> gfx,
                     std::unique_ptr<ConnectionHandler> connection_handler)
    : opts_(std::move(opts)), clock_(&base::system_clock()) {
  auto [ev_tx, ev_rx] = create_server_event_channel();
  auto [wave_tx, wave_rx] = runtime::bounded_channel<WaveMessage>(kWaveChannelCapacity);
  ev_sender_ = ev_tx;
  if (cliprdr) cliprdr->set_sender(ev_sender_);
  if (sound) {
    sound->set_sender(ev_sender_);
    sound->set_audio_sender(std::move(wave_tx));
    has_wave_sender_ = true;
  } else {
    // Without a sound factory the wave channel has no sender at all.
    WaveSender dropped = std::move(wave_tx);
  }
  if (rdpdr) rdpdr->set_sender(ev_sender_);
  if (usb) usb->set_sender(ev_sender_);
  if (camera) camera->set_sender(ev_sender_);
  if (gfx) gfx->set_sender(ev_sender_);

  handler_ = std::make_shared<runtime::Guarded<std::unique_ptr<RdpServerInputHandler>>>(std::move(handler));
  display_ = std::make_shared<runtime::Guarded<std::unique_ptr<RdpServerDisplay>>>(std::move(display));
  cliprdr_factory_ = std::move(cliprdr);
  sound_factory_ = std::move(sound);
  rdpdr_factory_ = std::move(rdpdr);
  usb_factory_ = std::move(usb);
  camera_factory_ = std::move(camera);
  audin_factory_ = std::move(audin);
  gfx_factory_ = std::move(gfx);
  connection_handler_ = std::move(connection_handler);
  ev_receiver_ = std::make_shared<runtime::Guarded<ServerEventReceiver>>(std::move(ev_rx));
  wave_receiver_ = std::make_shared<runtime::Guarded<WaveReceiver>>(std::move(wave_rx));
  output_suppressed_ = std::make_shared<std::atomic<bool>>(false);
  udp_audio_format_ = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFFu);
  pool_ = std::make_shared<runtime::BlockingPool>(runtime::BlockingPool::Options{8, std::chrono::seconds(10),
                                                                                 "tessel-blk", nullptr});
}

RdpServer::~RdpServer() = default;

void RdpServer::set_credentials(std::optional<Credentials> creds) {
  KX_DEBUG(kTarget, "Changing credentials", kv("creds", credentials_debug(creds)));
  creds_ = std::move(creds);
}

void RdpServer::set_input_reset_handle(std::shared_ptr<std::atomic<bool>> flag) { input_reset_ = std::move(flag); }

void RdpServer::set_multitransport_tunnel_sender(runtime::Sender<TunnelOutbound> sender) {
  tunnel_sender_ = std::move(sender);
}

bool RdpServer::has_factories() const {
  return cliprdr_factory_ || sound_factory_ || rdpdr_factory_ || usb_factory_ || camera_factory_ || audin_factory_ ||
         gfx_factory_;
}

std::optional<DesktopSize> RdpServer::acceptor_max_client_size() const {
  if (!limit_client_size) return std::nullopt;
  return max_client_size ? *max_client_size : DesktopSize{8192, 8192};
}

std::shared_ptr<const NegotiationContext> RdpServer::negotiation_context() const {
  auto ctx = std::make_shared<NegotiationContext>();
  ctx->opts = opts_;
  ctx->creds = creds_;
  ctx->current_credentials = [this] { return creds_; };
  ctx->max_client_size = acceptor_max_client_size();
  ctx->display = display_;
  ctx->handler = handler_;
  ctx->ev_sender = ev_sender_;
  ctx->echo_handle = echo_handle_;
  ctx->cliprdr_factory = cliprdr_factory_;
  ctx->sound_factory = sound_factory_;
  ctx->rdpdr_factory = rdpdr_factory_;
  ctx->usb_factory = usb_factory_;
  ctx->camera_factory = camera_factory_;
  ctx->audin_factory = audin_factory_;
  ctx->gfx_factory = gfx_factory_;
  ctx->connection_handler = connection_handler_;
  ctx->pool = pool_;
  ctx->tls_bounds = tls_bounds();
  return ctx;
}

void RdpServer::reset_per_connection_state() {
  static_channels = rdp::core::StaticChannelSet{};
  egfx_migrated = false;
  lossy_streaming_announced = false;
  lossy_block = 0;
  lossy_audio_migrated = false;
  udp_tunnel_lost = false;
  lossy_format_mismatch_logged = false;
  // The chosen dynamic audio format belongs to the session that negotiated it.
  udp_audio_format_->store(multitransport::kNoAudioFormat, std::memory_order_relaxed);
  for (auto* flag : {&tunnel_bound, &egfx_over_udp, &egfx_over_lossy, &egfx_tunnel_wedged})
    if (*flag) (*flag)->store(false, std::memory_order_relaxed);
  if (offered_cookie) {
    if (cookie_registry) cookie_registry->remove(*offered_cookie);
    offered_cookie.reset();
  }
}

}  // namespace tessel
